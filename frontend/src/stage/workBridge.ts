import type { Bridge } from "../bridge/bridge";
import type { CommandName } from "../bridge/contract";
import type { AppStore } from "../state/appState";

/** Lengths as the page counts them: UTF-16 code units, which is what `.length` gives. */
export const KV_KEY_MAX = 512;
export const KV_VALUE_MAX = 65_536;

export type WorkMessageAction =
  | { kind: "heartbeat" }
  | { kind: "kv"; cmd: Extract<CommandName, `kid_kv_${string}`>; args: Record<string, string> };

const isText = (v: unknown): v is string => typeof v === "string";
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

/** The folder of a page file; either separator, since paths may come from any side. */
export function folderOf(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : null;
}

/**
 * What a message of the work's page asks for, or null to drop it. Writes go to the folder of the
 * page on show, not the folder of the work being made: a page put up by a reload mid-turn or by
 * the start-up pick keeps its saves in its own store.
 */
export function readWorkMessage(data: unknown, pageDir: string | null): WorkMessageAction | null {
  if (!isRecord(data)) return null;
  if (data.type === "pebblix_iframe" && data.kind === "loaded") return { kind: "heartbeat" };
  if (data.type !== "pebblix_kv") return null;
  const op = data.op;
  if (!isRecord(op) || !isText(op.kind)) return null;
  if (!pageDir) return null;
  const projectDir = pageDir;
  switch (op.kind) {
    case "set":
      if (!isText(op.key) || !isText(op.value)) return null;
      if (op.key.length > KV_KEY_MAX || op.value.length > KV_VALUE_MAX) return null;
      return { kind: "kv", cmd: "kid_kv_set", args: { projectDir, key: op.key, value: op.value } };
    case "del":
      if (!isText(op.key) || op.key.length > KV_KEY_MAX) return null;
      return { kind: "kv", cmd: "kid_kv_del", args: { projectDir, key: op.key } };
    case "clear":
      return { kind: "kv", cmd: "kid_kv_clear", args: { projectDir } };
    default:
      return null;
  }
}

/**
 * The one listener for messages of works. Only the frame's own window is heard: any other page
 * could otherwise write into a work's store.
 */
export function installWorkBridge(opts: {
  store: AppStore;
  bridge: Pick<Bridge, "invoke">;
  frameWindow: () => Window | null;
  onHeartbeat: () => void;
  target?: Window;
}): () => void {
  const target = opts.target ?? window;
  const onMessage = (e: MessageEvent) => {
    const frameWin = opts.frameWindow();
    if (!frameWin || e.source !== frameWin) return;
    const path = opts.store.get().framePath;
    const action = readWorkMessage(e.data, path ? folderOf(path) : null);
    if (!action) return;
    if (action.kind === "heartbeat") {
      opts.onHeartbeat();
      return;
    }
    // Started in message order, never awaited; a lost write only costs the page's next reload.
    const invoke = opts.bridge.invoke as (c: string, a: unknown) => Promise<unknown>;
    try {
      invoke(action.cmd, action.args).catch(() => {});
    } catch {
      // swallowed like a rejected call
    }
  };
  target.addEventListener("message", onMessage);
  return () => target.removeEventListener("message", onMessage);
}
