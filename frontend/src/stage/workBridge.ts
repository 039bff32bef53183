import type { Bridge } from "../bridge/bridge";
import type { CommandName } from "../bridge/contract";

/** Lengths as the page counts them: UTF-16 code units, which is what `.length` gives. */
export const KV_KEY_MAX = 512;
export const KV_VALUE_MAX = 65_536;
/** Pages whose folder is kept at most; the least recently heard go first. */
export const KNOWN_PAGES_MAX = 512;
/** Messages held while a page's folder is being asked, at most; more are dropped. */
export const HELD_MESSAGES_MAX = 10_000;

/** The id the program serves a work's page with: 128 bits, as hex. */
const PAGE_ID = /^[0-9a-f]{32}$/;

type KvCommand = Extract<CommandName, `kid_kv_${string}`>;

export type WorkMessageAction =
  | { kind: "heartbeat" }
  | { kind: "kv"; page: string; cmd: KvCommand; args: Record<string, string> };

const isText = (v: unknown): v is string => typeof v === "string";
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

/** The folder of a page file; either separator, since paths may come from any side. */
export function folderOf(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : null;
}

/**
 * What a message of the work's page asks for, or null to drop it. A change of the store names
 * the page that made it by the id the program served that page with; without one it is dropped.
 */
export function readWorkMessage(data: unknown): WorkMessageAction | null {
  if (!isRecord(data)) return null;
  if (data.type === "pebblix_iframe" && data.kind === "loaded") return { kind: "heartbeat" };
  if (data.type !== "pebblix_kv") return null;
  const { op, page } = data;
  if (!isRecord(op) || !isText(op.kind) || !isText(page) || !PAGE_ID.test(page)) return null;
  switch (op.kind) {
    case "set":
      if (!isText(op.key) || !isText(op.value)) return null;
      if (op.key.length > KV_KEY_MAX || op.value.length > KV_VALUE_MAX) return null;
      return { kind: "kv", page, cmd: "kid_kv_set", args: { key: op.key, value: op.value } };
    case "del":
      if (!isText(op.key) || op.key.length > KV_KEY_MAX) return null;
      return { kind: "kv", page, cmd: "kid_kv_del", args: { key: op.key } };
    case "clear":
      return { kind: "kv", page, cmd: "kid_kv_clear", args: {} };
    default:
      return null;
  }
}

/**
 * The one listener for messages of works. Only the frame's own window is heard: any other page
 * could otherwise write into a work's store. That window stays the same across navigations, so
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
  // Started in order, never awaited; a lost write only costs the page's next reload.
  const send = (cmd: string, args: unknown) => {
    try {
      invoke(cmd, args).catch(() => {});
    } catch {
      // swallowed like a rejected call
    }
  };

  /** Page id → its work's folder; null: the program gave that id to no work. */
  const known = new Map<string, string | null>();
  const asking = new Set<string>();
  const held: Extract<WorkMessageAction, { kind: "kv" }>[] = [];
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
      held.shift();
      const folder = known.get(next.page) ?? null;
      remember(next.page, folder);
      if (folder) send(next.cmd, { projectDir: folder, page: next.page, ...next.args });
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
      while (held.length > 0 && held[0].page === page) held.shift();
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

  const onMessage = (e: MessageEvent) => {
    const frameWin = opts.frameWindow();
    if (!frameWin || e.source !== frameWin) return;
    const action = readWorkMessage(e.data);
    if (!action) return;
    if (action.kind === "heartbeat") {
      opts.onHeartbeat();
      return;
    }
    if (held.length >= HELD_MESSAGES_MAX) return;
    held.push(action);
    pump();
  };
  target.addEventListener("message", onMessage);
  return () => {
    stopped = true;
    target.removeEventListener("message", onMessage);
  };
}
