import { vi } from "vitest";
import type { NativeBridge } from "../bridge/native";

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface InvokeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  reply: Deferred;
}

/**
 * A stand-in for the shell's global: every invoke waits until the test answers it, and listen
 * registrations can be held back to simulate a slow shell.
 */
export class FakeBridge implements NativeBridge {
  calls: InvokeCall[] = [];
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** While set, listen() promises stay pending until releaseListens(). */
  holdListens = false;
  private heldListens: (() => void)[] = [];
  window = {
    minimize: vi.fn(() => Promise.resolve()),
    toggleMaximize: vi.fn(() => Promise.resolve()),
    close: vi.fn(() => Promise.resolve()),
    startDragging: vi.fn(() => Promise.resolve()),
  };

  invoke = (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
    const reply = deferred();
    this.calls.push({ cmd, args, reply });
    return reply.promise;
  };

  listen = (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    const register = () => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => void set.delete(handler);
    };
    if (!this.holdListens) return Promise.resolve(register());
    const d = deferred<() => void>();
    this.heldListens.push(() => d.resolve(register()));
    return d.promise;
  };

  convertFileSrc = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;

  releaseListens() {
    const held = this.heldListens;
    this.heldListens = [];
    for (const r of held) r();
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown = null) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  /** Names of the commands invoked so far, in order. */
  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Names of the commands invoked so far, without the given ones (e.g. the start-up loads). */
  commandsExcept(...names: string[]): string[] {
    return this.commands().filter((c) => !names.includes(c));
  }

  /** The latest pending call of a command. */
  last(cmd: string): InvokeCall {
    const call = [...this.calls].reverse().find((c) => c.cmd === cmd);
    if (!call) throw new Error(`${cmd} was not invoked`);
    return call;
  }
}

/** Installs a fresh fake as the page's bridge global. */
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  window.__PEBBLIX__ = fake;
  return fake;
}

/** Lets pending promise callbacks run. */
export async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
