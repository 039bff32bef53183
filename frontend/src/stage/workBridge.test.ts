import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge as realBridge } from "../bridge/bridge";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  folderOf,
  HELD_MESSAGES_MAX,
  installWorkBridge,
  KNOWN_PAGES_MAX,
  KV_BATCH_CHARS,
  KV_KEY_MAX,
  KV_OP_CHARS,
  KV_VALUE_MAX,
} from "./workBridge";

const DIR = "/home/kid/Pebblix/rocket";
const OTHER = "/home/kid/Pebblix/other";
const id = (n: number) => n.toString(16).padStart(32, "0");
const PAGE = id(1);

function frameWindow(): Window {
  const f = document.createElement("iframe");
  document.body.append(f);
  return f.contentWindow!;
}

describe("messages of works", () => {
  let fake: FakeBridge;
  let frame: Window;
  let other: Window;
  let heartbeats: number;
  let stop: () => void;

  beforeEach(() => {
    fake = installFakeBridge();
    frame = frameWindow();
    other = frameWindow();
    heartbeats = 0;
    stop = installWorkBridge({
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
  const kv = (page: unknown, op: unknown) => ({ type: "pebblix_kv", op, page });
  const set = (page: string, key: string, value = "1") =>
    post(kv(page, { kind: "set", key, value }));
  /** Answers the folder questions for these ids, those asked meanwhile too. */
  const answered = new Set<unknown>();
  const answer = async (folders: Record<string, string | null>) => {
    for (let more = true; more;) {
      more = false;
      for (const c of fake.calls)
        if (c.cmd === "work_page_folder" && String(c.args?.page) in folders && !answered.has(c)) {
          answered.add(c);
          c.reply.resolve(folders[String(c.args?.page)]);
          more = true;
        }
      await flush();
    }
  };
  const saves = () =>
    fake.calls
      .filter((c) => c.cmd.startsWith("kid_kv_"))
      .map((c) => ({ cmd: c.cmd, args: c.args }));
  /** Every change sent, one entry each, with the folder and page of its call. */
  const each = () =>
    saves().flatMap((s) => {
      const { ops, ...call } = s.args as { ops: { kind: string }[] };
      return ops.map((op) => {
        const { kind, ...rest } = op;
        void kind;
        return { ...call, ...rest };
      });
    });
  const asked = () =>
    fake.calls.filter((c) => c.cmd === "work_page_folder").map((c) => c.args?.page);

  const k = (n: number) => "k".repeat(n);
  const v = (n: number) => "v".repeat(n);
  // Two code units each: the limit is the page's own count, not characters.
  const astral = "😀".repeat(KV_KEY_MAX / 2);

  const batch = (...ops: unknown[]) => ({
    cmd: "kid_kv_batch",
    args: { projectDir: DIR, page: PAGE, ops },
  });
  // Each row as a message of one change and as one change of a list of the shim's.
  it.each<[string, unknown, boolean, { cmd: string; args: unknown } | null]>([
    // name, data, from the frame, expected command
    ["other source", kv(PAGE, { kind: "clear" }), false, null],
    ["no data", null, true, null],
    ["other type", { type: "other", op: { kind: "clear" }, page: PAGE }, true, null],
    ["no op", { type: "pebblix_kv", page: PAGE }, true, null],
    ["non-text kind", kv(PAGE, { kind: 1 }), true, null],
    ["unknown kind", kv(PAGE, { kind: "drop" }), true, null],
    ["no page id", { type: "pebblix_kv", op: { kind: "clear" } }, true, null],
    ["a null page id", kv(null, { kind: "clear" }), true, null],
    ["a page id of another form", kv("../rocket", { kind: "clear" }), true, null],
    ["a page id one digit short", kv(PAGE.slice(1), { kind: "clear" }), true, null],
    ["a page id in capitals", kv("A".repeat(32), { kind: "clear" }), true, null],
    [
      "set at the limits",
      kv(PAGE, { kind: "set", key: k(KV_KEY_MAX), value: v(KV_VALUE_MAX) }),
      true,
      batch({ kind: "set", key: k(512), value: v(65_536) }),
    ],
    [
      "set with a key of 256 astral characters",
      kv(PAGE, { kind: "set", key: astral, value: "1" }),
      true,
      batch({ kind: "set", key: astral, value: "1" }),
    ],
    ["set, key one over", kv(PAGE, { kind: "set", key: k(513), value: "1" }), true, null],
    ["set, value one over", kv(PAGE, { kind: "set", key: "a", value: v(65_537) }), true, null],
    ["set with a number value", kv(PAGE, { kind: "set", key: "a", value: 3 }), true, null],
    [
      "del at the limit",
      kv(PAGE, { kind: "del", key: k(512) }),
      true,
      batch({ kind: "del", key: k(512) }),
    ],
    ["del, key one over", kv(PAGE, { kind: "del", key: k(513) }), true, null],
    ["del without key", kv(PAGE, { kind: "del" }), true, null],
    [
      "clear with extra fields",
      { ...kv(PAGE, { kind: "clear", key: 5, all: true }), extra: 1, projectDir: OTHER },
      true,
      batch({ kind: "clear" }),
    ],
  ])("%s", async (_name, data, fromFrame, expected) => {
    post(data, fromFrame ? frame : other);
    await answer({ [PAGE]: DIR });
    expect(saves()).toEqual(expected ? [expected] : []);
    expect(asked()).toEqual(expected ? [PAGE] : []);
    expect(heartbeats).toBe(0);
    // The same change amid two good ones of a list: only it is dropped.
    const message = (data ?? {}) as { op?: unknown; page?: unknown; type?: unknown };
    const op = message.op;
    if (!fromFrame || op === undefined || message.page !== PAGE || message.type !== "pebblix_kv")
      return;
    fake.calls.length = 0;
    const good = { kind: "set", key: "g", value: "1" };
    post({ ...(data as object), op: undefined, ops: [good, op, good] });
    await answer({ [PAGE]: DIR });
    expect(saves()).toEqual([
      expected
        ? batch(good, ...(expected.args as { ops: unknown[] }).ops, good)
        : batch(good, good),
    ]);
  });

  it("drops a list that holds no change it takes, and one that is no list", async () => {
    post({ type: "pebblix_kv", ops: [], page: PAGE });
    post({ type: "pebblix_kv", ops: [{ kind: "drop" }, 5, null], page: PAGE });
    post({ type: "pebblix_kv", ops: { 0: { kind: "clear" }, length: 1 }, page: PAGE });
    await answer({ [PAGE]: DIR });
    expect(fake.calls).toEqual([]);
  });

  it("passes a list on as one call, its changes in their order, cut only past the bound", async () => {
    const ops = [
      { kind: "set", key: "a", value: "1" },
      { kind: "del", key: "a" },
      { kind: "clear" },
      { kind: "set", key: "b", value: "2" },
      { kind: "del", key: "c" },
    ];
    post({ type: "pebblix_kv", ops, page: PAGE });
    await answer({ [PAGE]: DIR });
    expect(saves()).toEqual([batch(...ops)]);
    // 40 values of 64 Ki code units: more than one call may carry, each within the bound.
    fake.calls.length = 0;
    const big = Array.from({ length: 40 }, (_, i) => ({
      kind: "set",
      key: `v${i}`,
      value: v(KV_VALUE_MAX),
    }));
    post({ type: "pebblix_kv", ops: big, page: PAGE });
    await flush();
    const sent = saves().map((s) => (s.args as { ops: { key: string; value: string }[] }).ops);
    expect(sent.length).toBe(2);
    expect(sent.flat()).toEqual(big);
    for (const b of sent) {
      const chars = b.reduce((n, o) => n + KV_OP_CHARS + o.key.length + o.value.length, 0);
      expect(chars).toBeLessThanOrEqual(KV_BATCH_CHARS);
    }
  });

  it("hears the heartbeat only from the frame, with or without an id", () => {
    post({ type: "pebblix_iframe", kind: "loaded", page: PAGE }, other);
    expect(heartbeats).toBe(0);
    post({ type: "pebblix_iframe", kind: "loaded", page: PAGE });
    post({ type: "pebblix_iframe", kind: "loaded", page: null });
    expect(heartbeats).toBe(2);
    expect(fake.calls).toEqual([]);
  });

  // A work's sub-page in a frame of its own posts its saves to the app page itself.
  it("hears a save from a frame within the work frame, and no heartbeat of it", async () => {
    const within = (outer: Window) => {
      const f = outer.document.createElement("iframe");
      outer.document.body.append(f);
      return f.contentWindow!;
    };
    const sub = within(frame);
    const deep = within(within(within(sub)));
    const elsewhere = within(other);
    const clear = (page: string) => kv(page, { kind: "clear" });
    for (const [source, page] of [
      [sub, id(21)],
      [deep, id(22)],
      [elsewhere, id(23)],
      [window, id(24)],
    ] as const)
      post(clear(page), source);
    post({ type: "pebblix_iframe", kind: "loaded", page: id(21) }, sub);
    await answer({ [id(21)]: DIR, [id(22)]: DIR, [id(23)]: OTHER, [id(24)]: OTHER });
    expect(asked()).toEqual([id(21), id(22)]);
    expect(saves().map((s) => s.args)).toEqual([
      { projectDir: DIR, page: id(21), ops: [{ kind: "clear" }] },
      { projectDir: DIR, page: id(22), ops: [{ kind: "clear" }] },
    ]);
    expect(heartbeats).toBe(0);
  });

  it("asks the shell once per page and holds its changes, in order, until the answer", async () => {
    set(PAGE, "a");
    post(kv(PAGE, { kind: "del", key: "a" }));
    post(kv(PAGE, { kind: "clear" }));
    expect(fake.commands()).toEqual(["work_page_folder"]);
    await answer({ [PAGE]: DIR });
    // What was held goes in one call, in order.
    expect(saves()).toEqual([
      batch({ kind: "set", key: "a", value: "1" }, { kind: "del", key: "a" }, { kind: "clear" }),
    ]);
    // Known from now on: started at once, without waiting, failures swallowed.
    set(PAGE, "b");
    expect(fake.commands().slice(2)).toEqual(["kid_kv_batch"]);
    fake.calls[1].reply.reject({ DbOp: "full" });
    await flush();
    expect(saves().every((s) => (s.args as { projectDir: string }).projectDir === DIR)).toBe(true);
  });

  it("stores a page's last saves in its own work after the frame moved on, never in the next", async () => {
    const old = id(7);
    const next = id(8);
    set(old, "score", "5");
    await answer({ [old]: DIR });
    // The old page saves once more as it goes, while the next work's page is already talking.
    set(next, "best", "9");
    set(old, "score", "6");
    set(next, "best", "10");
    await answer({ [next]: OTHER });
    expect(each()).toEqual([
      { projectDir: DIR, page: old, key: "score", value: "5" },
      { projectDir: OTHER, page: next, key: "best", value: "9" },
      { projectDir: DIR, page: old, key: "score", value: "6" },
      { projectDir: OTHER, page: next, key: "best", value: "10" },
    ]);
  });

  it("keeps every save to its own work through ten switches, whatever order the answers come in", async () => {
    const folders: Record<string, string> = {};
    const expected: unknown[] = [];
    for (let n = 0; n < 10; n++) {
      const page = id(100 + n);
      folders[page] = n % 2 ? OTHER : DIR;
      for (let i = 0; i < 3; i++) {
        set(page, "tick", `${n}.${i}`);
        expected.push({ projectDir: folders[page], page, key: "tick", value: `${n}.${i}` });
      }
      // Answers come late, some only after the next page has begun.
      if (n % 3 === 2) await answer(folders);
    }
    await answer(folders);
    expect(each()).toEqual(expected);
    expect(asked()).toEqual(Object.keys(folders));
  });

  it("drops the changes of an id the shell does not know, and asks again after no answer", async () => {
    const forged = id(9);
    set(forged, "a");
    await answer({ [forged]: null });
    set(forged, "b");
    await flush();
    expect(asked()).toEqual([forged]);
    expect(saves()).toEqual([]);

    set(PAGE, "c");
    fake.last("work_page_folder").reply.reject("bridge gone");
    await flush();
    expect(saves()).toEqual([]);
    set(PAGE, "d");
    await answer({ [PAGE]: DIR });
    expect(asked()).toEqual([forged, PAGE, PAGE]);
    expect(each()).toEqual([{ projectDir: DIR, page: PAGE, key: "d", value: "1" }]);
  });

  it("keeps a bounded table of pages, the least recently heard going first", async () => {
    set(PAGE, "first");
    await answer({ [PAGE]: DIR });
    for (let n = 0; n < KNOWN_PAGES_MAX; n++) {
      if (n === KNOWN_PAGES_MAX / 2) set(PAGE, "still"); // heard again: kept
      set(id(1000 + n), "x");
      await answer({ [id(1000 + n)]: OTHER });
    }
    expect(asked().filter((p) => p === PAGE)).toHaveLength(1);
    for (let n = 0; n <= KNOWN_PAGES_MAX / 2; n++) set(id(5000 + n), "y");
    await answer(Object.fromEntries(Array.from({ length: 300 }, (_, n) => [id(5000 + n), OTHER])));
    set(PAGE, "again");
    expect(asked().filter((p) => p === PAGE)).toHaveLength(2);
  });

  it("holds a bounded number of changes while it waits", async () => {
    for (let i = 0; i < HELD_MESSAGES_MAX + 5; i++) set(PAGE, `k${i}`);
    await answer({ [PAGE]: DIR });
    expect(each()).toHaveLength(HELD_MESSAGES_MAX);
    expect(each().at(-1)).toEqual({
      projectDir: DIR,
      page: PAGE,
      key: `k${HELD_MESSAGES_MAX - 1}`,
      value: "1",
    });
  });

  it("stops hearing once removed", async () => {
    set(PAGE, "a");
    stop();
    await answer({ [PAGE]: DIR });
    set(PAGE, "b");
    await flush();
    expect(saves()).toEqual([]);
  });
});

describe("the shell's question whether the frame's saves are stored", () => {
  let fake: FakeBridge;
  let frame: Window;
  let stop: () => void;
  let stored: string[];
  const onStored = (e: Event) => stored.push(String((e as CustomEvent).detail));

  beforeEach(() => {
    fake = installFakeBridge();
    frame = frameWindow();
    stored = [];
    document.addEventListener("pebblix-saves-stored", onStored);
    stop = installWorkBridge({
      bridge: realBridge,
      frameWindow: () => frame,
      onHeartbeat: () => {},
    });
  });
  afterEach(() => {
    stop();
    document.removeEventListener("pebblix-saves-stored", onStored);
    document.body.innerHTML = "";
  });

  const set = (page: string, key: string) =>
    window.dispatchEvent(
      new MessageEvent("message", {
        data: { type: "pebblix_kv", op: { kind: "set", key, value: "1" }, page },
        source: frame,
      }),
    );
  const ask = (id: string) =>
    document.dispatchEvent(new CustomEvent("pebblix-saves-wanted", { detail: id }));
  /** Until the page's message to itself has come round and what it started has settled. */
  const settle = async () => {
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 0));
      await flush();
    }
  };
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

  it("answers once every save heard before it is stored or dropped, each question by its id", async () => {
    set(PAGE, "a");
    ask("q1");
    set(id(2), "b");
    ask("q2");
    await settle();
    expect(stored).toEqual([]);
    // The pages' folders are known: the saves are on their way, not yet stored.
    calls("work_page_folder")[0].reply.resolve(DIR);
    await settle();
    calls("work_page_folder")[1].reply.resolve(OTHER);
    await settle();
    expect(calls("kid_kv_batch")).toHaveLength(2);
    expect(stored).toEqual([]);
    calls("kid_kv_batch")[1].reply.resolve(null);
    await settle();
    expect(stored).toEqual([]); // the first question waits for "a" only, the second for both
    calls("kid_kv_batch")[0].reply.reject({ DbOp: "disk full" }); // failed, but no longer on its way
    await settle();
    expect(stored.sort()).toEqual(["q1", "q2"]);
  });

  it.each<[string, () => void, (() => void) | null]>([
    ["nothing was saved", () => {}, null],
    [
      "a save of a page the shell does not know",
      () => set(id(9), "x"),
      () => calls("work_page_folder")[0].reply.resolve(null),
    ],
    [
      "a save whose page could not be asked for",
      () => set(id(9), "x"),
      () => calls("work_page_folder")[0].reply.reject("bridge gone"),
    ],
  ])("answers when %s", async (_name, before, then) => {
    before();
    ask("q");
    await settle();
    if (then) {
      expect(stored).toEqual([]);
      then();
      await settle();
    }
    expect(stored).toEqual(["q"]);
    expect(calls("kid_kv_batch")).toEqual([]);
  });

  it("waits for no save heard after it was answered", async () => {
    ask("q1");
    await settle();
    set(PAGE, "late");
    ask("q2");
    await settle();
    expect(stored).toEqual(["q1"]);
  });

  it("says on its document whether it keeps the saves", () => {
    const said: unknown[] = [];
    const onKeeper = (e: Event) => said.push((e as CustomEvent).detail);
    document.addEventListener("pebblix-saves-keeper", onKeeper);
    stop();
    stop = installWorkBridge({
      bridge: realBridge,
      frameWindow: () => frame,
      onHeartbeat: () => {},
    });
    document.removeEventListener("pebblix-saves-keeper", onKeeper);
    expect(said).toEqual(["off", "on"]);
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
