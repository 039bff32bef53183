import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";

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

  it("gives each work a frame of its own and keeps it while its page reloads", () => {
    // A frame navigated from work to work keeps a history entry for every one.
    act(() =>
      store.set({
        frameAddress: "asset://localhost/w/a/index.html?t=1",
        framePath: "/w/a/index.html",
      }),
    );
    const first = frame();
    act(() => store.set({ frameAddress: "asset://localhost/w/a/index.html?t=2" }));
    expect(frame()).toBe(first);
    expect(frame()!.getAttribute("src")).toBe("asset://localhost/w/a/index.html?t=2");
    act(() =>
      store.set({
        frameAddress: "asset://localhost/w/b/index.html?t=3",
        framePath: "/w/b/index.html",
      }),
    );
    expect(frame()).not.toBe(first);
    expect(container.querySelectorAll("iframe.stage-frame")).toHaveLength(1);
  });

  it("shows a page given as text inline", () => {
    act(() => store.set({ frameHtml: "<p>made</p>" }));
    expect(frame()!.getAttribute("srcdoc")).toBe("<p>made</p>");
  });

  it("passes storage changes of its own page to the page's folder", async () => {
    act(() => fake.emit("work_streaming", { abs_path: "/w/a/index.html" }));
    const data = { type: "pebblix_kv", op: { kind: "set", key: "n", value: "2" } };
    window.dispatchEvent(new MessageEvent("message", { data, source: frame()!.contentWindow }));
    window.dispatchEvent(new MessageEvent("message", { data, source: window }));
    await flush();
    const kv = fake.calls.filter((c) => c.cmd.startsWith("kid_kv_"));
    expect(kv.map((c) => c.args)).toEqual([{ projectDir: "/w/a", key: "n", value: "2" }]);
  });
});
