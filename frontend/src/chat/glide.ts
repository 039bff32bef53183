/** How long the list takes to glide to its bottom, and how often it moves meanwhile. */
export const GLIDE_MS = 280;
export const GLIDE_STEP_MS = 16;

export interface GlideClock {
  setTimeout(run: () => void, ms: number): number;
  clearTimeout(id: number): void;
  now(): number;
}

const windowClock: GlideClock = {
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  now: () => performance.now(),
};

export interface Glide {
  /** Glides from where the list is to its bottom, in place of a glide under way. */
  toBottom(): void;
  /** Stops the glide under way. */
  stop(): void;
  /** Stops it and lets go of the list. */
  dispose(): void;
}

// What the child does to scroll the list: it takes the list out of the program's hands at once.
const CHILD_SCROLLS = ["wheel", "touchstart", "pointerdown", "keydown"] as const;

/**
 * The list's own smooth way to its bottom. On a busy machine the web view's drawing falls behind
 * by seconds, and so does all that waits on it: its own smooth scroll of the list may set off
 * from the top, where the drawing last had the list (each of its scroll events near the top then
 * reads as the child's scroll up for older messages, and the view is left there), and animation
 * frames stop coming. So the glide moves on a timer, by the time gone, through positions between
 * where the list was and its bottom, taken afresh at each step so that a message added meanwhile
 * is reached too.
 */
export function createGlide(el: HTMLElement, clock: GlideClock = windowClock): Glide {
  let timer: number | null = null;
  const stop = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  for (const type of CHILD_SCROLLS) el.addEventListener(type, stop, { passive: true });
  return {
    toBottom() {
      stop();
      const from = el.scrollTop;
      const began = clock.now();
      let left = from; // where the last step left the list
      const step = () => {
        // Moved by something else meanwhile (a script, the scroll bar): the glide gives way.
        if (Math.abs(el.scrollTop - left) > 1) {
          timer = null;
          return;
        }
        const done = Math.min(1, (clock.now() - began) / GLIDE_MS);
        const bottom = el.scrollHeight - el.clientHeight;
        el.scrollTop = from + (bottom - from) * (1 - (1 - done) ** 3);
        left = el.scrollTop;
        timer = done < 1 ? clock.setTimeout(step, GLIDE_STEP_MS) : null;
      };
      timer = clock.setTimeout(step, GLIDE_STEP_MS);
    },
    stop,
    dispose() {
      stop();
      for (const type of CHILD_SCROLLS) el.removeEventListener(type, stop);
    },
  };
}
