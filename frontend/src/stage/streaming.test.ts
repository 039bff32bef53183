import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStore } from "../state/appState";
import { bridge as realBridge } from "../bridge/bridge";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createFrame } from "./frame";
import { hasFrame } from "./frameSlice";
import { createLoadWatch } from "./loadWatch";
import { listenWorkStreaming } from "./streaming";

describe("pages written during a turn", () => {
  let fake: FakeBridge;
  let store: AppStore;
  let clock: number;
  let stop: () => void;

  beforeEach(async () => {
    fake = installFakeBridge();
    store = createAppStore();
    clock = 50_000;
    const frame = createFrame(store, realBridge, () => clock);
    stop = listenWorkStreaming(store, realBridge, frame, () => clock);
    await flush();
  });
  afterEach(() => stop());

  const stream = (abs_path: unknown, at: number) => {
    clock = at;
    fake.emit("work_streaming", { abs_path });
  };

  it("shows at most one page a second, the last one held when the second is over", async () => {
    vi.useFakeTimers();
    try {
      stream("/w/a/index.html", 50_000);
      expect(store.get().framePath).toBe("/w/a/index.html");
      expect(store.get().frameWritten, "shown as the turn's page").toBe(store.get().frameAddress);
      stream("/w/b/index.html", 50_300);
      stream("/w/a/index.html", 50_400); // the write's result: the page is there now
      expect(store.get().frameAddress).toContain("?t=50000");
      clock = 51_000;
      vi.advanceTimersByTime(700); // the second from the first page
      expect(store.get()).toMatchObject({
        framePath: "/w/a/index.html",
        frameAddress: `asset://localhost/${encodeURIComponent("/w/a/index.html")}?t=51000`,
      });
      stream("/w/c/index.html", 52_000);
      expect(store.get().framePath).toBe("/w/c/index.html");
      vi.advanceTimersByTime(5_000);
      expect(store.get().framePath).toBe("/w/c/index.html"); // nothing held: nothing replayed
    } finally {
      vi.useRealTimers();
    }
  });

  // The last turn's answer came within the second of its last page: the next turn's first page,
  // told after it, is still shown when the second is over.
  it("shows a page held after the frame was given something else", () => {
    vi.useFakeTimers();
    try {
      stream("/w/a/index.html", 50_000);
      store.set({ frameAddress: "asset://localhost/answer", framePath: "/w/a/index.html" });
      stream("/w/b/index.html", 50_300);
      clock = 51_000;
      vi.advanceTimersByTime(700);
      expect(store.get().framePath).toBe("/w/b/index.html");
    } finally {
      vi.useRealTimers();
    }
  });

  // The turn's answer or the gallery put something else on the stage within the second, or the
  // turn was stopped: the held page is not shown over it.
  it.each([
    ["the answer", (st: AppStore) => st.set({ frameAddress: "asset://localhost/answer" })],
    ["a stop", (st: AppStore) => st.set({ stopRequested: true })],
  ])("drops the held page after %s", (_n, meanwhile) => {
    vi.useFakeTimers();
    try {
      stream("/w/a/index.html", 50_000);
      stream("/w/b/index.html", 50_200);
      meanwhile(store);
      const before = store.get().framePath;
      clock = 51_000;
      vi.advanceTimersByTime(1_000);
      expect(store.get().framePath).toBe(before);
    } finally {
      vi.useRealTimers();
    }
  });

  it("passes the very first event even at time zero", () => {
    stream("/w/a/index.html", 0);
    expect(store.get().framePath).toBe("/w/a/index.html");
  });

  it.each([
    ["empty path", ""],
    ["no path", undefined],
  ])("ignores an event with %s", (_n, path) => {
    stream(path, 50_000);
    expect(hasFrame(store.get())).toBe(false);
  });

  it("ignores pages of a stopped turn, and these do not use up the second", () => {
    store.set({ busy: true, stopRequested: true });
    stream("/w/a/index.html", 50_000);
    expect(hasFrame(store.get())).toBe(false);
    store.set({ stopRequested: false });
    stream("/w/b/index.html", 50_100);
    expect(store.get().framePath).toBe("/w/b/index.html");
  });

  it("keeps the folder of the work being made", () => {
    store.set({ currentProjectDir: "/w/old", busy: true });
    stream("/w/new/index.html", 50_000);
    expect(store.get().currentProjectDir).toBe("/w/old");
    // the busy view gives way to the work view once a page is on the stage
    expect(store.get().busy && !hasFrame(store.get())).toBe(false);
  });
});

describe("load watch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp() {
    const store = createAppStore();
    const warn = vi.fn();
    const watch = createLoadWatch(store, warn);
    return { store, warn, watch };
  }

  it("warns with the address when no heartbeat comes within 3 s", () => {
    const { store, warn } = setUp();
    store.set({ frameAddress: "asset://localhost/a?t=1" });
    vi.advanceTimersByTime(2_999);
    expect(warn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(warn).toHaveBeenCalledExactlyOnceWith(
      "[iframe heartbeat] 3s 无 loaded 心跳 — asset://localhost/a?t=1 可能渲染失败",
    );
  });

  it("stays quiet after a heartbeat, from whichever page", () => {
    const { store, warn, watch } = setUp();
    store.set({ frameAddress: "asset://localhost/a?t=1" });
    vi.advanceTimersByTime(2_000);
    watch.heartbeat();
    vi.advanceTimersByTime(5_000);
    expect(warn).not.toHaveBeenCalled();
  });

  it("watches only the newest address", () => {
    const { store, warn, watch } = setUp();
    store.set({ frameAddress: "asset://localhost/a?t=1" });
    watch.heartbeat();
    vi.advanceTimersByTime(2_000);
    store.set({ frameAddress: "asset://localhost/b?t=2" });
    vi.advanceTimersByTime(2_999);
    expect(warn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(warn).toHaveBeenCalledExactlyOnceWith(expect.stringContaining("/b?t=2"));
  });

  it("does not warn once the frame is cleared", () => {
    const { store, warn } = setUp();
    store.set({ frameAddress: "asset://localhost/a?t=1" });
    store.set({ frameAddress: "" });
    vi.advanceTimersByTime(5_000);
    expect(warn).not.toHaveBeenCalled();
  });
});
