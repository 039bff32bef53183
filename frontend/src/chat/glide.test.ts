import { describe, expect, it } from "vitest";
import { createGlide, GLIDE_MS } from "./glide";

// A list of 600 px in view over `height` px of content, scrolled to `top`, whose every position
// is recorded; and frames run by hand, 16 ms apart.
function setUp(height: number, top: number) {
  const el = document.createElement("div");
  const at = { height, top, positions: [] as number[] };
  Object.defineProperties(el, {
    scrollHeight: { get: () => at.height },
    clientHeight: { get: () => 600 },
    scrollTop: {
      get: () => at.top,
      set: (v: number) => {
        at.top = v;
        at.positions.push(Math.round(v));
      },
    },
  });
  let next = 1;
  const pending = new Map<number, FrameRequestCallback>();
  let now = 0;
  const frames = {
    requestAnimationFrame: (cb: FrameRequestCallback) => (pending.set(next, cb), next++),
    cancelAnimationFrame: (id: number) => void pending.delete(id),
  };
  const frame = () => {
    now += 16;
    const due = [...pending.values()];
    pending.clear();
    for (const cb of due) cb(now);
  };
  const run = () => {
    for (let n = 0; pending.size && n < 100; n++) frame();
  };
  return { el, at, glide: createGlide(el, frames), frame, run, pending };
}

describe("the glide to the bottom", () => {
  it("goes from where the list is to its bottom, reaching a bottom that moves meanwhile", () => {
    const { at, glide, frame, run } = setUp(3000, 1200);
    glide.toBottom();
    frame();
    frame();
    at.height = 3400; // a message comes in on the way
    run();
    const moves = at.positions;
    expect(moves.length).toBeGreaterThan(GLIDE_MS / 16 - 2);
    expect(moves.every((p, i) => p >= (i ? moves[i - 1] : 1200))).toBe(true);
    expect(moves.at(-1)).toBe(2800);
  });

  it.each(["wheel", "touchstart", "pointerdown", "keydown"])(
    "stops at the child's own scroll (%s)",
    (type) => {
      const { el, at, glide, frame, run } = setUp(3000, 0);
      glide.toBottom();
      frame();
      frame();
      el.dispatchEvent(new Event(type));
      const left = at.positions.length;
      run();
      expect(at.positions).toHaveLength(left);
      expect(at.top).toBeLessThan(2400);
    },
  );

  it("a new glide takes the place of the one under way; a disposed one moves nothing", () => {
    const { at, glide, frame, pending, run } = setUp(3000, 0);
    glide.toBottom();
    frame();
    frame();
    glide.toBottom();
    expect(pending.size).toBe(1);
    run();
    expect(at.top).toBe(2400);
    const moved = at.positions.length;
    glide.toBottom();
    glide.dispose();
    run();
    expect(at.positions).toHaveLength(moved);
    expect(pending.size).toBe(0);
  });
});
