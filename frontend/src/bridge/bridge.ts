import type { CommandName, CommandResult, EventName, Events, InvokeRest } from "./contract";
import { native } from "./native";

/**
 * Invokes a back-end command. Rejects with the error value the back end sent (an
 * `InvokeError`: an object such as {"DbOp": "…"} or a text), never a wrapped Error.
 */
export function invoke<C extends CommandName>(
  cmd: C,
  ...[args]: InvokeRest<C>
): Promise<CommandResult<C>> {
  try {
    return native().invoke(cmd, (args ?? {}) as Record<string, unknown>) as Promise<
      CommandResult<C>
    >;
  } catch (e) {
    return Promise.reject(e);
  }
}

export type Unlisten = () => void;

/** Listens to a back-end event; resolves to the function that stops listening. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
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
export function listenScoped<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen(event, (payload) => {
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
  convertFileSrc: typeof convertFileSrc;
  window: typeof appWindow;
}

export const bridge: Bridge = { invoke, listen: listenScoped, convertFileSrc, window: appWindow };
