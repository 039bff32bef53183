import { JSDOM, VirtualConsole } from "jsdom";

/** A small linear congruential generator, so a seed gives the same game every run. */
export function seeded(seed: number): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

/** Draws from a list first, then from the seeded generator. */
export function scripted(draws: number[], seed = 1): () => number {
  const rest = seeded(seed);
  return () => (draws.length ? draws.shift()! : rest());
}

interface Timer {
  id: number;
  at: number;
  fn: () => void;
  every: number | null;
}

/** A clock of the page's own: timers run only when the test moves time on. */
export class FakeClock {
  now = 0;
  private timers: Timer[] = [];
  private nextId = 1;

  install(w: Window & typeof globalThis) {
    const add = (fn: unknown, ms: unknown, every: boolean) => {
      if (typeof fn !== "function") throw new Error("string timers are not allowed");
      const delay = Math.max(0, Number(ms) || 0);
      const id = this.nextId++;
      this.timers.push({
        id,
        at: this.now + delay,
        fn: fn as () => void,
        every: every ? Math.max(1, delay) : null,
      });
      return id;
    };
    const clear = (id: unknown) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    };
    Object.assign(w, {
      setTimeout: (fn: unknown, ms?: unknown) => add(fn, ms, false),
      setInterval: (fn: unknown, ms?: unknown) => add(fn, ms, true),
      clearTimeout: clear,
      clearInterval: clear,
    });
  }

  /** Moves time on by `ms`, running every timer that falls due, in order. */
  tick(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers
        .filter((t) => t.at <= end)
        .sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every === null) this.timers = this.timers.filter((t) => t !== due);
      else due.at += due.every;
      due.fn();
    }
    this.now = end;
  }

  pending(): number {
    return this.timers.length;
  }
}

/** Browser storage over a plain map that records every write. */
export class RecordingStorage {
  map = new Map<string, string>();
  writes: [string, string][] = [];
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.map.set(k, v);
  }
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.writes.push([k, String(v)]);
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}

/** Storage that fails on every read and write, as a locked-down frame's does. */
export const throwingStorage = new Proxy(
  {},
  {
    get() {
      throw new Error("storage is not available");
    },
  },
);

export interface FakeSpeech {
  calls: string[];
  spoken: { text: string; lang: string; rate: number }[];
}

export interface GameOptions {
  random?: () => number;
  storage?: object;
  /** A fake speech engine; "throw" gives one whose every call throws. */
  speech?: "throw" | true;
}

export interface LoadedGame {
  window: Window & typeof globalThis;
  document: Document;
  clock: FakeClock;
  storage: RecordingStorage | object;
  speech: FakeSpeech | null;
  errors: Error[];
  $(selector: string): HTMLElement;
  $$(selector: string): HTMLElement[];
  click(selector: string | Element): void;
  key(key: string): KeyboardEvent;
}

/**
 * Loads a page into a window of its own, with the page's random numbers, clock, storage and
 * speech replaced before its script runs.
 */
export function loadGame(html: string, opts: GameOptions = {}): LoadedGame {
  const clock = new FakeClock();
  const errors: Error[] = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e: Error) => errors.push(e));
  const storage = opts.storage ?? new RecordingStorage();
  let speech: FakeSpeech | null = null;
  const dom = new JSDOM(html, {
    runScripts: "dangerously",
    url: "https://game.test/",
    virtualConsole,
    beforeParse(w) {
      clock.install(w);
      w.Math.random = opts.random ?? seeded(7);
      Object.defineProperty(w, "localStorage", { configurable: true, get: () => storage });
      if (opts.speech) {
        const s: FakeSpeech = { calls: [], spoken: [] };
        speech = s;
        const fail = opts.speech === "throw";
        class Utterance {
          lang = "";
          rate = 1;
          constructor(public text: string) {
            if (fail) throw new Error("no voice");
          }
        }
        Object.assign(w, {
          SpeechSynthesisUtterance: Utterance,
          speechSynthesis: {
            cancel() {
              s.calls.push("cancel");
              if (fail) throw new Error("no voice");
            },
            speak(u: Utterance) {
              s.calls.push("speak");
              if (fail) throw new Error("no voice");
              s.spoken.push({ text: u.text, lang: u.lang, rate: u.rate });
            },
          },
        });
      }
    },
  });
  const w = dom.window;
  const $ = (sel: string) => {
    const el = w.document.querySelector(sel);
    if (!el) throw new Error(`no element ${sel}`);
    return el as HTMLElement;
  };
  return {
    window: w,
    document: w.document,
    clock,
    storage,
    get speech() {
      return speech;
    },
    errors,
    $,
    $$: (sel) => [...w.document.querySelectorAll(sel)] as HTMLElement[],
    click(target) {
      const el = typeof target === "string" ? $(target) : target;
      el.dispatchEvent(new w.MouseEvent("click", { bubbles: true, cancelable: true }));
    },
    key(key) {
      const ev = new w.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      w.document.dispatchEvent(ev);
      return ev;
    },
  };
}
