import { describe, expect, it, vi } from "vitest";
import { bridge as realBridge } from "../bridge/bridge";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { createFrame } from "./frame";
import {
  followPointer,
  confettiPieces,
  eyeOffset,
  moodFor,
  pillText,
  stageView,
  startNewProject,
} from "./stageLogic";

describe("view of the stage", () => {
  it.each([
    [true, "", null, "busy"],
    [true, "asset://a", null, "work"],
    [true, "", "<p>", "work"],
    [false, "asset://a", null, "work"],
    [false, "", null, "welcome"],
  ] as const)("busy %s, address %j, html %j → %s", (busy, frameAddress, frameHtml, view) => {
    expect(stageView({ busy, frameAddress, frameHtml })).toBe(view);
  });

  it.each([
    [false, false, "smile"],
    [true, false, "wonder"],
    [false, true, "wink"],
    [true, true, "wink"],
  ] as const)("mood while busy %s, celebrating %s: %s", (busy, celebrating, mood) => {
    expect(moodFor(busy, celebrating)).toBe(mood);
  });
});

describe("eyes", () => {
  it.each([
    [650, 450, 0, 0],
    [650 + 150, 450 - 75, 1, -0.5],
    [0, 0, -2, -2],
    [5000, 5000, 2, 2],
  ])("pointer (%d, %d) in a 1000×1000 window → (%d, %d)", (x, y, dx, dy) => {
    const o = eyeOffset(x, y, 1000, 1000);
    expect(o.dx).toBeCloseTo(dx);
    expect(o.dy).toBeCloseTo(dy);
  });
});

describe("eyes following the pointer", () => {
  function fakeWindow() {
    const frames: FrameRequestCallback[] = [];
    const target = Object.assign(new EventTarget(), {
      innerWidth: 1000,
      innerHeight: 1000,
      document,
      requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(cb),
      cancelAnimationFrame: () => {},
    });
    const move = (clientX: number, clientY: number) =>
      target.dispatchEvent(Object.assign(new Event("pointermove"), { clientX, clientY }));
    return { target: target as unknown as Window, frames, move };
  }

  it("moves every pair of eyes, the winking one too, once a frame with the latest pointer", () => {
    document.body.innerHTML =
      '<svg><g class="eyes idle-blink"></g></svg><svg><g class="eyes"></g></svg>';
    const { target, frames, move } = fakeWindow();
    const stop = followPointer(target);
    move(0, 0);
    move(650 + 150, 450 - 75);
    expect(frames).toHaveLength(1);
    frames[0](0);
    // a translation of its own, so the blink's transform animation does not cancel it
    const shifts = [...document.querySelectorAll<SVGElement>(".eyes")].map((e) => [
      e.style.translate,
      e.style.transform,
    ]);
    expect(shifts).toEqual([
      ["1px -0.5px", ""],
      ["1px -0.5px", ""],
    ]);
    stop();
    move(0, 0);
    expect(frames).toHaveLength(1);
  });
});

describe("confetti", () => {
  it("makes 24 pieces around the centre, a disc every third", () => {
    const pieces = confettiPieces(() => 0);
    expect(pieces).toHaveLength(24);
    expect(pieces[0]).toMatchObject({ x: 80, y: 0, colour: "#FF6B47", disc: true });
    expect(pieces[6].x).toBeCloseTo(0);
    expect(pieces[6].y).toBeCloseTo(80);
    expect(pieces[6]).toMatchObject({ colour: "#FF6B47", delayS: 0, durationS: 0.9 });
    expect(pieces.filter((p) => p.disc).length).toBe(8);
    expect(pieces[1].disc).toBe(false);
  });

  it("draws three random numbers per piece for distance, delay and length", () => {
    const random = vi.fn(() => 0.5);
    const [p] = confettiPieces(random);
    expect(random).toHaveBeenCalledTimes(72);
    expect(p).toMatchObject({ x: 110, delayS: 0.05, durationS: 1.1 });
  });
});

describe("pill", () => {
  it.each([
    [0, 0, '[busy_progress_label {"s":0}]'],
    [12_499, 0, '[busy_progress_label {"s":12}]'],
    [4_000, 1, '[busy_progress_one_step {"s":4}]'],
    [4_000, 2, '[busy_progress_steps {"s":4,"n":2}]'],
    [12_500, 3, '[busy_progress_steps {"s":13,"n":3}]'],
  ])("%d ms, %d steps", (ms, steps, text) => {
    expect(pillText(fakeT, ms, steps)).toBe(text);
  });
});

describe("new project", () => {
  function setUp() {
    const fake = installFakeBridge();
    const store = createAppStore({ locale: "en" });
    const frame = createFrame(store, realBridge);
    frame.showPage("/w/a/index.html");
    store.set({
      currentProjectDir: "/w/a",
      shownWork: "/w/a/index.html",
      chatMessages: [{ role: "user", content: "hi", created_at: 1 }],
    });
    const done = startNewProject({
      store,
      bridge: realBridge,
      frame,
      getT: () => fakeT,
      now: () => 7_900,
    });
    return { fake, store, done };
  }

  it("clears the stage and greets once the back end has forgotten the project", async () => {
    const { fake, store, done } = setUp();
    expect(store.get().framePath).toBe("/w/a/index.html");
    fake.last("new_project").reply.resolve(null);
    await done;
    expect(store.get()).toMatchObject({
      frameAddress: "",
      framePath: null,
      currentProjectDir: null,
      shownWork: null,
      chatMessages: [{ role: "assistant", content: "[new_project_welcome]", created_at: 7 }],
    });
  });

  it("changes nothing when it fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { fake, store, done } = setUp();
    const before = store.get();
    fake.last("new_project").reply.reject("busy");
    await done;
    await flush();
    expect(store.get()).toBe(before);
    expect(error).toHaveBeenCalledWith("new_project failed", "busy");
    error.mockRestore();
  });
});
