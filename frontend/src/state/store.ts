import { useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  /** Merges a partial state, or the result of an updater over the current state. */
  set(patch: Partial<S> | ((s: S) => Partial<S>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const part = typeof patch === "function" ? patch(state) : patch;
      const keys = Object.keys(part) as (keyof S)[];
      if (keys.every((k) => Object.is(state[k], part[k]))) return;
      state = { ...state, ...part };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/** Reads one slice of a store; the component draws again only when that slice changes. */
export function useStore<S, T>(store: Store<S>, select: (s: S) => T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.get()),
    () => select(store.get()),
  );
}
