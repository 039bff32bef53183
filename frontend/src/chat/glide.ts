/** How long the list takes to glide to its bottom. */
export const GLIDE_MS = 280;

type Frames = Pick<Window, "requestAnimationFrame" | "cancelAnimationFrame">;

export interface Glide {
  /** Glides from where the list is to its bottom, in place of a glide under way. */
  toBottom(): void;
  /** Stops the glide under way. */
  stop(): void;
  /** Stops it and lets go of the list. */
  dispose(): void;
}

// What the child does to scroll the list: it takes the list out of the program's hands.
const CHILD_SCROLLS = ["wheel", "touchstart", "pointerdown", "keydown"] as const;

/**
 * The list's own smooth way to its bottom, a position a frame. The web view's smooth scroll of
 * the list may set off from the top instead of from where the list is (seen on a busy machine):
 * each of its scroll events near the top then reads as the child's scroll up for older messages,
 * and the view is left there. Here every position lies between where the list was and its
 * bottom, taken afresh each frame so that a message added meanwhile is reached too.
 */
export function createGlide(el: HTMLElement, frames: Frames = window): Glide {
  let frame = 0;
  const stop = () => {
    if (frame) frames.cancelAnimationFrame(frame);
    frame = 0;
  };
  for (const type of CHILD_SCROLLS) el.addEventListener(type, stop, { passive: true });
  return {
    toBottom() {
      stop();
      const from = el.scrollTop;
      let began: number | null = null;
      const step = (now: number) => {
        began ??= now;
        const done = Math.min(1, (now - began) / GLIDE_MS);
        const bottom = el.scrollHeight - el.clientHeight;
        el.scrollTop = from + (bottom - from) * (1 - (1 - done) ** 3);
        frame = done < 1 ? frames.requestAnimationFrame(step) : 0;
      };
      frame = frames.requestAnimationFrame(step);
    },
    stop,
    dispose() {
      stop();
      for (const type of CHILD_SCROLLS) el.removeEventListener(type, stop);
    },
  };
}
