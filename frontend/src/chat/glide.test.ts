import { describe, expect, it } from "vitest";
import { createGlide, GLIDE_MS, GLIDE_STEP_MS } from "./glide";

// A list of 600 px in view over `height` px of content, scrolled to `top`, whose every position
// is recorded; and a clock run by hand, a step (16 ms) at a time.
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
  let now = 0;
  const pending = new Map<number, { due: number; run: () => void }>();
  const clock = {
    setTimeout: (run: () => void, ms: number) => (
      pending.set(next, { due: now + ms, run }),
      next++
    ),
    clearTimeout: (id: number) => void pending.delete(id),
    now: () => now,
  };
  // One step of the clock; `late` more when the machine is too busy to keep time.
  const frame = (late = 0) => {
    now += 16 + late;
    for (const [id, t] of [...pending]) {
      if (t.due > now) continue;
      pending.delete(id);
      t.run();
    }
  };
  const run = () => {
    for (let n = 0; pending.size && n < 100; n++) frame();
  };
  return { el, at, glide: createGlide(el, clock), frame, run, pending };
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
    expect(moves.length).toBeGreaterThan(GLIDE_MS / GLIDE_STEP_MS - 2);
    expect(moves.every((p, i) => p >= (i ? moves[i - 1] : 1200))).toBe(true);
    expect(moves.at(-1)).toBe(2800);
  });

  it("keeps its time on a machine too busy to keep the steps", () => {
    const { at, glide, frame } = setUp(3000, 1200);
    glide.toBottom();
    frame();
    frame(GLIDE_MS);
    expect(at.top).toBe(2400);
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

  it("gives way to a position set by something else (a script, the scroll bar)", () => {
    const { el, at, glide, frame, run } = setUp(3000, 0);
    glide.toBottom();
    frame();
    frame();
    el.scrollTop = 60;
    const left = at.positions.length;
    run();
    expect(at.positions).toHaveLength(left);
    expect(at.top).toBe(60);
  });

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
