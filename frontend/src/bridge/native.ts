/** The global the shell's top-frame script defines; only this folder touches it. */
export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  convertFileSrc(path: string): string;
  window: {
    minimize(): Promise<unknown> | void;
    toggleMaximize(): Promise<unknown> | void;
    close(): Promise<unknown> | void;
    startDragging(): Promise<unknown> | void;
  };
}

declare global {
  interface Window {
    __PEBBLIX__?: NativeBridge;
  }
}

export function native(): NativeBridge {
  const bridge = window.__PEBBLIX__;
  if (!bridge) throw new Error("pebblix bridge missing");
  return bridge;
}
