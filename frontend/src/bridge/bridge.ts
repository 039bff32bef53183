import { native } from "./native";

/**
 * Invokes a back-end command. Rejects with the error value the back end sent (an object such
 * as {"DbOp": "…"} or a text), never a wrapped Error.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return native().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export type Unlisten = () => void;

/** Listens to a back-end event; resolves to the function that stops listening. */
export function listen<P = unknown>(
  event: string,
  handler: (payload: P) => void,
): Promise<Unlisten> {
  try {
    return native().listen(event, handler as (payload: unknown) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Listens for the life of a component: the returned function may be called before the listen
 * promise has resolved, and the listener registered after that is removed at once. Failing to
 * register leaves the interface working without the listener.
 */
export function listenScoped<P = unknown>(event: string, handler: (payload: P) => void): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen<P>(event, (payload) => {
    if (!stopped) handler(payload);
  }).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    (e) => console.warn(`listen ${event} failed`, e),
  );
  return () => {
    if (stopped) return;
    stopped = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

/** Turns a local file path into an address the asset scheme serves. */
export function convertFileSrc(path: string): string {
  return native().convertFileSrc(path);
}

async function windowOp(op: keyof ReturnType<typeof native>["window"]): Promise<void> {
  await native().window[op]();
}

export const appWindow = {
  minimize: () => windowOp("minimize"),
  toggleMaximize: () => windowOp("toggleMaximize"),
  close: () => windowOp("close"),
  startDragging: () => windowOp("startDragging"),
};

/** What controllers need of the bridge; tests hand them a fake. */
export interface Bridge {
  invoke: typeof invoke;
  listen: typeof listenScoped;
  window: typeof appWindow;
}

export const bridge: Bridge = { invoke, listen: listenScoped, window: appWindow };
