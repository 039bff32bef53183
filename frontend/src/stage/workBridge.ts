import type { Bridge } from "../bridge/bridge";
import type { KvOp } from "../bridge/contract";

/** Lengths as the page counts them: UTF-16 code units, which is what `.length` gives. */
export const KV_KEY_MAX = 512;
export const KV_VALUE_MAX = 65_536;
/** Pages whose folder is kept at most; the least recently heard go first. */
export const KNOWN_PAGES_MAX = 512;
/** Messages held while a page's folder is being asked, at most; more are dropped. */
export const HELD_MESSAGES_MAX = 10_000;

/** Frames within frames looked through at most, from a window up to the work frame. */
export const FRAME_DEPTH_MAX = 16;

/** The id the program serves a work's page with: 128 bits, as hex. */
const PAGE_ID = /^[0-9a-f]{32}$/;

/**
 * Characters of keys and values a call of `kid_kv_batch` carries at most, each op counted
 * KV_OP_CHARS more: written as JSON (at most six characters a code unit), a call stays well
 * within the bridge's bound of 16 Mi characters. The shim posts its batches within the same.
 */
export const KV_BATCH_CHARS = 2_097_152;
export const KV_OP_CHARS = 16;

export type WorkMessageAction = { kind: "heartbeat" } | { kind: "kv"; page: string; ops: KvOp[] };

const isText = (v: unknown): v is string => typeof v === "string";
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

/** The folder of a page file; either separator, since paths may come from any side. */
export function folderOf(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : null;
}

/** One change as the page posted it, or null when it is none the store takes. */
function readOp(op: unknown): KvOp | null {
  if (!isRecord(op) || !isText(op.kind)) return null;
  switch (op.kind) {
    case "set":
      if (!isText(op.key) || !isText(op.value)) return null;
      if (op.key.length > KV_KEY_MAX || op.value.length > KV_VALUE_MAX) return null;
      return { kind: "set", key: op.key, value: op.value };
    case "del":
      if (!isText(op.key) || op.key.length > KV_KEY_MAX) return null;
      return { kind: "del", key: op.key };
    case "clear":
      return { kind: "clear" };
    default:
      return null;
  }
}

/**
 * What a message of the work's page asks for, or null to drop it. A change of the store names
 * the page that made it by the id the program served that page with; without one it is dropped.
 * The shim posts the changes of one task of the page as a list (`ops`), each change checked on
 * its own as a message of one change (`op`) is.
 */
export function readWorkMessage(data: unknown): WorkMessageAction | null {
  if (!isRecord(data)) return null;
  if (data.type === "pebblix_iframe" && data.kind === "loaded") return { kind: "heartbeat" };
  if (data.type !== "pebblix_kv") return null;
  const { page } = data;
  if (!isText(page) || !PAGE_ID.test(page)) return null;
  const ops: KvOp[] = [];
  for (const op of Array.isArray(data.ops) ? (data.ops as unknown[]) : [data.op]) {
    const read = readOp(op);
    if (read) ops.push(read);
  }
  return ops.length > 0 ? { kind: "kv", page, ops } : null;
}

const opChars = (op: KvOp) =>
  KV_OP_CHARS +
  (op.kind === "clear" ? 0 : op.key.length + (op.kind === "set" ? op.value.length : 0));

/** The ops in order, cut into calls of at most KV_BATCH_CHARS each. */
export function batchesOf(ops: KvOp[]): KvOp[][] {
  const out: KvOp[][] = [];
  let chars = Infinity;
  for (const op of ops) {
    const n = opChars(op);
    if (chars + n > KV_BATCH_CHARS) {
      out.push([]);
      chars = 0;
    }
    out[out.length - 1].push(op);
    chars += n;
  }
  return out;
}

/**
 * Whether `source` is a window in a frame within `frame` (at any depth up to FRAME_DEPTH_MAX):
 * the navigation lock keeps every such frame to the pages of the shown work, whose own saves
 * they post (a work's sub-page shown in a frame of its own).
 */
export function withinFrame(source: MessageEventSource | null, frame: Window): boolean {
  if (source === null || !("parent" in source)) return false;
  let w: Window = source;
  for (let i = 0; i < FRAME_DEPTH_MAX; i++) {
    let up: Window;
    try {
      up = w.parent;
    } catch {
      return false;
    }
    if (up === frame) return true;
    if (up === w) return false; // the top
    w = up;
  }
  return false;
}

/**
 * Resolves once every change the work frame posted until now is stored, as the shell asks before
 * a frame's next page (never, while no work bridge listens on `doc`).
 */
export function savesStored(doc: Document): Promise<void> {
  const id = `frame:${Math.random().toString(36).slice(2)}`;
  return new Promise<void>((done) => {
    const on = (e: Event) => {
      if ((e as CustomEvent).detail !== id) return;
      doc.removeEventListener("pebblix-saves-stored", on);
      done();
    };
    doc.addEventListener("pebblix-saves-stored", on);
    doc.dispatchEvent(new CustomEvent("pebblix-saves-wanted", { detail: id }));
  });
}

/**
 * The one listener for messages of works. Only the frame's own window and the windows of frames
 * within it are heard: any other page could otherwise write into a work's store. That window stays the same across navigations, so
 * it says nothing of which page wrote: each change goes to the folder of the work its page's id
 * was served for, whatever the frame shows by the time it arrives (a page's last save as it
 * goes is kept, and never lands in the work shown after it). The shell answers an id it serves;
 * changes are taken in the order they came, those behind an id being asked wait for its answer.
 */
export function installWorkBridge(opts: {
  bridge: Pick<Bridge, "invoke">;
  frameWindow: () => Window | null;
  onHeartbeat: () => void;
  target?: Window;
}): () => void {
  const target = opts.target ?? window;
  const invoke = opts.bridge.invoke as (c: string, a: unknown) => Promise<unknown>;
  // Started in order, never awaited here; settled whether or not it was stored.
  const send = (cmd: string, args: unknown): Promise<unknown> => {
    try {
      return invoke(cmd, args).catch(() => {});
    } catch {
      return Promise.resolve(); // swallowed like a rejected call
    }
  };

  /** Page id → its work's folder; null: the program gave that id to no work. */
  const known = new Map<string, string | null>();
  const asking = new Set<string>();
  type Held = Extract<WorkMessageAction, { kind: "kv" }> & { settled: () => void };
  const held: Held[] = [];
  /** Each change taken and not yet stored or dropped. */
  const unsettled = new Set<Promise<void>>();
  let stopped = false;

  const remember = (page: string, folder: string | null) => {
    known.delete(page);
    known.set(page, folder);
    for (const oldest of known.keys()) {
      if (known.size <= KNOWN_PAGES_MAX) break;
      known.delete(oldest);
    }
  };
  const pump = () => {
    while (!stopped && held.length > 0) {
      const next = held[0];
      if (!known.has(next.page)) {
        ask(next.page);
        return;
      }
      // The messages of this page held in a row go together, in one call or a few.
      const run: Held[] = [];
      while (held.length > 0 && held[0].page === next.page) run.push(held.shift()!);
      const folder = known.get(next.page) ?? null;
      remember(next.page, folder);
      const settle = () => run.forEach((h) => h.settled());
      if (!folder) {
        settle();
        continue;
      }
      const ops = run.flatMap((h) => h.ops);
      void Promise.all(
        batchesOf(ops).map((batch) =>
          send("kid_kv_batch", { projectDir: folder, page: next.page, ops: batch }),
        ),
      ).then(settle);
    }
  };
  const ask = (page: string) => {
    if (asking.has(page)) return;
    asking.add(page);
    const answered = (folder: string | null) => {
      asking.delete(page);
      remember(page, folder);
      pump();
    };
    // Not answered: what waits for it is dropped, and its next message asks again.
    const failed = () => {
      asking.delete(page);
      while (held.length > 0 && held[0].page === page) held.shift()?.settled();
      pump();
    };
    try {
      invoke("work_page_folder", { page }).then(
        (folder) => answered(isText(folder) && folder !== "" ? folder : null),
        failed,
      );
    } catch {
      failed();
    }
  };

  // The shell asks before it lets the frame load a page, and before the window goes: the answer
  // comes once every change the frame posted until then is stored. A message of this page to
  // itself comes after every message already on its way here (posted messages keep their
  // order), so once it is heard, those changes are all taken.
  const doc = target.document;
  const markPrefix = `pebblix_saves_mark:${Math.random().toString(36).slice(2)}:`;
  const marks = new Map<string, () => void>();
  let nextMark = 1;
  const onSavesWanted = (e: Event) => {
    const id: unknown = (e as CustomEvent).detail;
    if (!isText(id)) return;
    const mark = markPrefix + String(nextMark++);
    new Promise<void>((heard) => marks.set(mark, heard))
      .then(() => Promise.all(Array.from(unsettled)))
      .then(() => doc.dispatchEvent(new CustomEvent("pebblix-saves-stored", { detail: id })))
      .catch(() => {});
    target.postMessage(mark, "*");
  };

  const onMessage = (e: MessageEvent) => {
    if (isText(e.data) && marks.has(e.data)) {
      marks.get(e.data)?.();
      marks.delete(e.data);
      return;
    }
    const frameWin = opts.frameWindow();
    if (!frameWin) return;
    const fromFrame = e.source === frameWin;
    if (!fromFrame && !withinFrame(e.source, frameWin)) return;
    const action = readWorkMessage(e.data);
    if (!action) return;
    if (action.kind === "heartbeat") {
      if (fromFrame) opts.onHeartbeat(); // the page on the stage, not one in a frame of it
      return;
    }
    if (held.length >= HELD_MESSAGES_MAX) return;
    let settled = () => {};
    const done = new Promise<void>((resolve) => (settled = resolve));
    unsettled.add(done);
    void done.then(() => unsettled.delete(done));
    held.push({ ...action, settled });
    pump();
  };
  target.addEventListener("message", onMessage);
  doc.addEventListener("pebblix-saves-wanted", onSavesWanted);
  doc.dispatchEvent(new CustomEvent("pebblix-saves-keeper", { detail: "on" }));
  return () => {
    stopped = true;
    for (const h of held.splice(0)) h.settled();
    target.removeEventListener("message", onMessage);
    doc.removeEventListener("pebblix-saves-wanted", onSavesWanted);
    doc.dispatchEvent(new CustomEvent("pebblix-saves-keeper", { detail: "off" }));
  };
}
