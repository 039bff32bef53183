import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { folderOf, installWorkBridge } from "./workBridge";

const PAGE = "ab".repeat(16);

function frameWindow(outer: Window = window): Window {
  const f = outer.document.createElement("iframe");
  outer.document.body.append(f);
  return f.contentWindow!;
}

describe("messages of works", () => {
  let fake: FakeBridge;
  let frame: Window;
  let heartbeats: number;
  let stop: () => void;

  beforeEach(() => {
    fake = installFakeBridge();
    frame = frameWindow();
    heartbeats = 0;
    stop = installWorkBridge({ frameWindow: () => frame, onHeartbeat: () => heartbeats++ });
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
  });

  const post = (data: unknown, source: Window = frame) =>
    window.dispatchEvent(new MessageEvent("message", { data, source }));
  const heartbeat = (page: unknown = PAGE) => ({ type: "pebblix_iframe", kind: "loaded", page });

  it("hears the heartbeat of the page on the stage only, with or without an id", () => {
    post(heartbeat(), frameWindow()); // another window
    post(heartbeat(), frameWindow(frame)); // a page in a frame of the work's
    post(heartbeat(), window);
    expect(heartbeats).toBe(0);
    post(heartbeat());
    post(heartbeat(null));
    expect(heartbeats).toBe(2);
  });

  it.each<[string, unknown]>([
    ["no data", null],
    ["another type", { type: "other", kind: "loaded" }],
    ["another kind", { type: "pebblix_iframe", kind: "gone" }],
    // What an older page's shim posted: a work's saves never go through the app page.
    ["a change of the store", { type: "pebblix_kv", op: { kind: "clear" }, page: PAGE }],
    ["a list of changes", { type: "pebblix_kv", ops: [{ kind: "clear" }], page: PAGE }],
  ])("takes nothing of %s", (_name, data) => {
    post(data);
    expect(heartbeats).toBe(0);
    expect(fake.calls).toEqual([]);
  });

  it("stops hearing once removed", () => {
    stop();
    post(heartbeat());
    expect(heartbeats).toBe(0);
    stop = () => {};
  });
});

describe("folderOf", () => {
  it.each([
    ["/a/b/index.html", "/a/b"],
    ["C:\\Users\\k\\Pebblix\\w\\index.html", "C:\\Users\\k\\Pebblix\\w"],
    ["index.html", null],
    ["/index.html", null],
  ])("%s", (path, folder) => expect(folderOf(path)).toBe(folder));
});
