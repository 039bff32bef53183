import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge as realBridge } from "../bridge/bridge";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { folderOf, installWorkBridge, KV_KEY_MAX, KV_VALUE_MAX } from "./workBridge";

const DIR = "/home/kid/Pebblix/rocket";
const PAGE = `${DIR}/index.html`;

function frameWindow(): Window {
  const f = document.createElement("iframe");
  document.body.append(f);
  return f.contentWindow!;
}

describe("messages of works", () => {
  let fake: FakeBridge;
  let store: AppStore;
  let frame: Window;
  let other: Window;
  let heartbeats: number;
  let stop: () => void;

  beforeEach(() => {
    fake = installFakeBridge();
    store = createAppStore();
    store.set({ framePath: PAGE, frameAddress: "asset://x" });
    frame = frameWindow();
    other = frameWindow();
    heartbeats = 0;
    stop = installWorkBridge({
      store,
      bridge: realBridge,
      frameWindow: () => frame,
      onHeartbeat: () => heartbeats++,
    });
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
  });

  const post = (data: unknown, source: Window = frame) =>
    window.dispatchEvent(new MessageEvent("message", { data, source }));

  const k = (n: number) => "k".repeat(n);
  const v = (n: number) => "v".repeat(n);
  // Two code units each: the limit is the page's own count, not characters.
  const astral = "😀".repeat(KV_KEY_MAX / 2);

  it.each<[string, unknown, string | null, boolean, { cmd: string; args: unknown } | null]>([
    // name, data, page, from the frame, expected command
    ["other source", { type: "pebblix_kv", op: { kind: "clear" } }, PAGE, false, null],
    ["no data", null, PAGE, true, null],
    ["other type", { type: "other", op: { kind: "clear" } }, PAGE, true, null],
    ["no op", { type: "pebblix_kv" }, PAGE, true, null],
    ["non-text kind", { type: "pebblix_kv", op: { kind: 1 } }, PAGE, true, null],
    ["unknown kind", { type: "pebblix_kv", op: { kind: "drop" } }, PAGE, true, null],
    [
      "set at the limits",
      { type: "pebblix_kv", op: { kind: "set", key: k(KV_KEY_MAX), value: v(KV_VALUE_MAX) } },
      PAGE,
      true,
      { cmd: "kid_kv_set", args: { projectDir: DIR, key: k(512), value: v(65_536) } },
    ],
    [
      "set with a key of 256 astral characters",
      { type: "pebblix_kv", op: { kind: "set", key: astral, value: "1" } },
      PAGE,
      true,
      { cmd: "kid_kv_set", args: { projectDir: DIR, key: astral, value: "1" } },
    ],
    [
      "set, key one over",
      { type: "pebblix_kv", op: { kind: "set", key: k(513), value: "1" } },
      PAGE,
      true,
      null,
    ],
    [
      "set, value one over",
      { type: "pebblix_kv", op: { kind: "set", key: "a", value: v(65_537) } },
      PAGE,
      true,
      null,
    ],
    [
      "set with a number value",
      { type: "pebblix_kv", op: { kind: "set", key: "a", value: 3 } },
      PAGE,
      true,
      null,
    ],
    [
      "del at the limit",
      { type: "pebblix_kv", op: { kind: "del", key: k(512) } },
      PAGE,
      true,
      { cmd: "kid_kv_del", args: { projectDir: DIR, key: k(512) } },
    ],
    [
      "del, key one over",
      { type: "pebblix_kv", op: { kind: "del", key: k(513) } },
      PAGE,
      true,
      null,
    ],
    ["del without key", { type: "pebblix_kv", op: { kind: "del" } }, PAGE, true, null],
    [
      "clear with extra fields",
      { type: "pebblix_kv", op: { kind: "clear", key: 5, all: true }, extra: 1 },
      PAGE,
      true,
      { cmd: "kid_kv_clear", args: { projectDir: DIR } },
    ],
    ["no page folder", { type: "pebblix_kv", op: { kind: "clear" } }, null, true, null],
  ])("%s", async (_name, data, page, fromFrame, expected) => {
    store.set({ framePath: page });
    post(data, fromFrame ? frame : other);
    await flush();
    const calls = fake.calls.map((c) => ({ cmd: c.cmd, args: c.args }));
    expect(calls).toEqual(expected ? [expected] : []);
    expect(heartbeats).toBe(0);
  });

  it("hears the heartbeat only from the frame", () => {
    post({ type: "pebblix_iframe", kind: "loaded" }, other);
    expect(heartbeats).toBe(0);
    post({ type: "pebblix_iframe", kind: "loaded" });
    expect(heartbeats).toBe(1);
    expect(fake.calls).toEqual([]);
  });

  it("starts commands in message order without waiting, and swallows failures", async () => {
    post({ type: "pebblix_kv", op: { kind: "set", key: "a", value: "1" } });
    post({ type: "pebblix_kv", op: { kind: "del", key: "a" } });
    post({ type: "pebblix_kv", op: { kind: "clear" } });
    expect(fake.commands()).toEqual(["kid_kv_set", "kid_kv_del", "kid_kv_clear"]);
    fake.calls[0].reply.reject({ Kv: "full" });
    await flush();
  });

  it("writes to the folder of the page on show, not the work being made", async () => {
    store.set({ currentProjectDir: "/home/kid/Pebblix/older" });
    store.set({ framePath: "/home/kid/Pebblix/newer/index.html" });
    post({ type: "pebblix_kv", op: { kind: "clear" } });
    await flush();
    expect(fake.last("kid_kv_clear").args).toEqual({ projectDir: "/home/kid/Pebblix/newer" });
  });

  it("stops hearing once removed", () => {
    stop();
    post({ type: "pebblix_kv", op: { kind: "clear" } });
    expect(fake.calls).toEqual([]);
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
