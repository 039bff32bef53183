import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Translator } from "../i18n";
import { createAppStore, currentT, type AppStore } from "../state/appState";
import { createAppServices } from "../shell/appContext";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderInApp } from "../test/renderInApp";
import { DreamToast } from "./DreamToast";
import { startIdleDream, type IdleDream } from "./idleDream";

const MIN = 60_000;
const dreamT: Translator = (key) =>
  key === "dream_done" ? "tidied {removed} and {pinned} [PIN] {removed}" : key;

let fake: FakeBridge;
let store: AppStore;
let dream: IdleDream;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  store = createAppStore();
  dream = startIdleDream(store, bridge, () => dreamT);
});
afterEach(() => {
  dream.stop();
  cleanup();
  vi.useRealTimers();
});

const dreams = () => fake.commands().filter((c) => c === "run_dream_consolidation").length;

async function answer(result: unknown, ok = true) {
  await act(async () => {
    const call = fake.last("run_dream_consolidation");
    if (ok) call.reply.resolve(result);
    else call.reply.reject(result);
    await flush();
  });
}

describe("idle trigger", () => {
  it("sends the first request at the first check more than five idle minutes in", async () => {
    for (let m = 1; m <= 5; m++) {
      vi.advanceTimersByTime(MIN);
      expect(dreams(), `minute ${m}`).toBe(0);
    }
    vi.advanceTimersByTime(MIN);
    expect(dreams()).toBe(1);
    await answer({ status: "skip" });

    // The next one needs another five idle minutes, counted from the request.
    vi.advanceTimersByTime(5 * MIN);
    expect(dreams()).toBe(1);
    vi.advanceTimersByTime(MIN);
    expect(dreams()).toBe(2);
  });

  it.each(["keydown", "click", "mousemove"])("a %s restarts the idle clock", (type) => {
    vi.advanceTimersByTime(4 * MIN + 30_000);
    window.dispatchEvent(new Event(type));
    vi.advanceTimersByTime(5 * MIN);
    expect(dreams()).toBe(0);
    vi.advanceTimersByTime(MIN);
    expect(dreams()).toBe(1);
  });

  it("never starts during a turn; the first check after it may", () => {
    store.set({ busy: true });
    vi.advanceTimersByTime(30 * MIN);
    expect(dreams()).toBe(0);
    store.set({ busy: false });
    vi.advanceTimersByTime(MIN);
    expect(dreams()).toBe(1);
  });

  it("keeps one request at a time", async () => {
    vi.advanceTimersByTime(6 * MIN);
    expect(dreams()).toBe(1);
    vi.advanceTimersByTime(10 * MIN);
    window.dispatchEvent(new Event("beforeunload"));
    expect(dreams()).toBe(1);
    await answer({ status: "skip" });
    window.dispatchEvent(new Event("beforeunload"));
    expect(dreams()).toBe(2);
  });

  it("unloading sends a request without the idle or busy test", () => {
    store.set({ busy: true });
    window.dispatchEvent(new Event("beforeunload"));
    expect(dreams()).toBe(1);
  });

  it("stops listening and checking once stopped", () => {
    dream.stop();
    vi.advanceTimersByTime(30 * MIN);
    window.dispatchEvent(new Event("beforeunload"));
    expect(dreams()).toBe(0);
  });
});

describe("dream notice", () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = renderInApp(<DreamToast />, createAppServices(store, bridge)).container;
  });
  const toast = () => container.querySelector<HTMLElement>(".dream-toast");

  it("shows the counts of an ok run for 6 s, each placeholder once", async () => {
    window.dispatchEvent(new Event("beforeunload"));
    await answer({ status: "ok", removed: 3, pinned: 1 });
    expect(toast()!.textContent).toBe("tidied 3 and 1 [PIN] {removed}");
    expect(toast()!.getAttribute("role")).toBe("status");
    act(() => void vi.advanceTimersByTime(5_999));
    expect(toast()).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();
  });

  it("speaks the interface's language of the moment", async () => {
    dream.stop();
    const other = createAppStore({ locale: "ja" });
    const d = startIdleDream(other, bridge, () => currentT(other));
    cleanup();
    container = renderInApp(<DreamToast />, createAppServices(other, bridge)).container;
    window.dispatchEvent(new Event("beforeunload"));
    act(() => other.set({ locale: "en" }));
    await answer({ status: "ok", removed: 3, pinned: 1 });
    expect(toast()!.textContent).toBe("✨ Kibo tidied up its memory (3 pruned, 1 new [PIN])");
    d.stop();
  });

  it("closes on a click", async () => {
    window.dispatchEvent(new Event("beforeunload"));
    await answer({ status: "ok", removed: 0, pinned: 0 });
    act(() => void fireEvent.click(toast()!));
    expect(toast()).toBeNull();
  });

  it("shows 0 for a missing count", async () => {
    window.dispatchEvent(new Event("beforeunload"));
    await answer({ status: "ok", pinned: 2 });
    expect(toast()!.textContent).toBe("tidied 0 and 2 [PIN] {removed}");
  });

  it.each([{ status: "skip" }, { status: "fail", removed: 4 }, null])(
    "shows nothing for %j",
    async (result) => {
      window.dispatchEvent(new Event("beforeunload"));
      await answer(result);
      expect(toast()).toBeNull();
    },
  );

  it("a failed request is a console warning and nothing else", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.dispatchEvent(new Event("beforeunload"));
    await answer({ Deepseek: "dream resp body: x" }, false);
    expect(warn).toHaveBeenCalledWith("[dream]", { Deepseek: "dream resp body: x" });
    expect(toast()).toBeNull();
    window.dispatchEvent(new Event("beforeunload"));
    expect(dreams()).toBe(2);
  });
});
