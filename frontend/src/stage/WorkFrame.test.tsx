import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { letFrameGo, workOf } from "./WorkFrame";

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

beforeEach(async () => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} />).container;
  await act(flush);
});
afterEach(cleanup);

const frame = () => container.querySelector<HTMLIFrameElement>("main.stage iframe.stage-frame");

describe("which work a frame shows", () => {
  it.each([
    [
      { src: "asset://localhost//h/Pebblix/a/index.html?t=1" },
      "page:asset://localhost//h/Pebblix/a/",
    ],
    [
      { src: "asset://localhost//h/Pebblix/a/level2.html#x" },
      "page:asset://localhost//h/Pebblix/a/",
    ],
    [{ src: "asset://localhost//h/Pebblix/a?b/index.html" }, "page:asset://localhost//h/Pebblix/"],
    [
      { src: "asset://localhost//h/Pebblix/ab/index.html" },
      "page:asset://localhost//h/Pebblix/ab/",
    ],
    [{ srcDoc: "<p>hi</p>" }, "inline:<p>hi</p>"],
    [{}, null],
  ])("%j is %s", (source, work) => expect(workOf(source)).toBe(work));
});

describe("the work frame", () => {
  it("exists only while the stage shows a page", async () => {
    expect(frame()).toBeNull();
    act(() => fake.emit("work_streaming", { abs_path: "/w/a/index.html" }));
    expect(frame()).not.toBeNull();
    expect(frame()!.getAttribute("sandbox")).toBe("allow-scripts allow-downloads allow-modals");
    expect(frame()!.title).toBe("Open works");
  });

  it.each([
    ["asset://localhost/a?t=1", "src"],
    ["file:///a/index.html", "src"],
    ["http://127.0.0.1:1/a", "src"],
    ["https://127.0.0.1:1/a", "src"],
    ["<p>hi</p>", "srcdoc"],
  ])("shows %s through %s", (address, attr) => {
    act(() => store.set({ frameAddress: address }));
    expect(frame()!.getAttribute(attr)).toBe(address);
    expect(frame()!.hasAttribute(attr === "src" ? "srcdoc" : "src")).toBe(false);
  });

  it("shows a page given as text inline", () => {
    act(() => store.set({ frameHtml: "<p>made</p>" }));
    expect(frame()!.getAttribute("srcdoc")).toBe("<p>made</p>");
  });

  it("loads a work's page once the shell holds its folder, keeping the old page meanwhile", async () => {
    act(() => fake.emit("work_streaming", { abs_path: "/w/a/index.html" }));
    expect(frame()!.hasAttribute("src")).toBe(false);
    expect(fake.last("set_shown_work").args).toEqual({
      folder: "/w/a",
      written: store.get().frameAddress,
    });
    await act(async () => fake.last("set_shown_work").reply.resolve(null));
    const first = frame()!.getAttribute("src");
    expect(first).toMatch(/^asset:\/\/localhost\/.*index\.html\?t=\d+$/);

    const next = "asset://localhost/%2Fw%2Fb%2Findex.html?t=2";
    act(() => store.set({ framePath: "/w/b/index.html", frameAddress: next }));
    expect(fake.last("set_shown_work").args).toEqual({ folder: "/w/b" });
    expect(frame()!.getAttribute("src")).toBe(first);
    await act(async () => fake.last("set_shown_work").reply.resolve(null));
    await act(async () => frame()!.dispatchEvent(new Event("load")));
    await act(flush);
    expect(frame()!.getAttribute("src")).toBe(next);
  });

  it("gives each work a frame of its own, once the page before has let go", async () => {
    act(() => fake.emit("work_streaming", { abs_path: "/w/a/index.html" }));
    await act(async () => fake.last("set_shown_work").reply.resolve(null));
    const first = frame()!;
    // A page of the same work (the agent rewrote it) loads in place.
    act(() => store.set({ frameAddress: `${first.getAttribute("src")!.split("?")[0]}?t=5` }));
    await act(flush);
    expect(frame()).toBe(first);
    expect(frame()!.getAttribute("src")).toMatch(/\?t=5$/);

    act(() =>
      store.set({
        framePath: "/w/b/index.html",
        frameAddress: "asset://localhost/w/b/index.html?t=6",
      }),
    );
    await act(async () => fake.last("set_shown_work").reply.resolve(null));
    expect(frame()).toBe(first); // its page is unloading: its last saves leave as it makes them
    await act(async () => first.dispatchEvent(new Event("load")));
    await act(flush);
    expect(frame()).not.toBe(first);
    expect(frame()!.getAttribute("src")).toBe("asset://localhost/w/b/index.html?t=6");
    // Nothing of a work's saves goes through the app page.
    expect(fake.commands().filter((c) => c.startsWith("kid_kv_"))).toEqual([]);
  });

  it("sends the page away to a blank one, and lets it go after its bound if it never unloads", async () => {
    vi.useFakeTimers();
    try {
      const blanked: string[] = [];
      const warned: string[] = [];
      const f = {
        contentWindow: { location: { replace: (to: string) => blanked.push(to) } },
        addEventListener: () => {},
        ownerDocument: document,
      } as unknown as HTMLIFrameElement;
      let gone = false;
      void letFrameGo(f, 1_000, (t) => warned.push(t)).then(() => (gone = true));
      expect(blanked).toEqual(["about:blank"]);
      await vi.advanceTimersByTimeAsync(999);
      expect(gone).toBe(false);
      expect(warned).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(gone).toBe(true);
      expect(warned).toEqual([
        "[work frame] the work's page did not let go within 1000 ms; going on",
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("goes on at once when the page has unloaded, and says nothing", async () => {
    vi.useFakeTimers();
    try {
      const warned: string[] = [];
      const listeners: (() => void)[] = [];
      const f = {
        contentWindow: {
          location: { replace: () => queueMicrotask(() => listeners.forEach((l) => l())) },
        },
        addEventListener: (_: string, l: () => void) => listeners.push(l),
        ownerDocument: document,
      } as unknown as HTMLIFrameElement;
      let gone = false;
      void letFrameGo(f, 1_000, (t) => warned.push(t)).then(() => (gone = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(gone).toBe(true);
      await vi.advanceTimersByTimeAsync(2_000);
      expect(warned).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
