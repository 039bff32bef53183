import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";
import type { Frame } from "./frame";

export const STREAM_RELOAD_GAP_MS = 1_000;

/**
 * Shows each page the agent writes, at most once a second: a page written in bursts would
 * otherwise reload faster than it can draw. Dropped events are not replayed.
 */
export function listenWorkStreaming(
  store: AppStore,
  bridge: Pick<Bridge, "listen">,
  frame: Pick<Frame, "showPage">,
  now: () => number = Date.now,
): () => void {
  let lastAccepted: number | null = null;
  return bridge.listen("work_streaming", (payload) => {
    if (store.get().stopRequested) return;
    const path = payload?.abs_path;
    if (typeof path !== "string" || path === "") return;
    const t = now();
    if (lastAccepted !== null && t - lastAccepted < STREAM_RELOAD_GAP_MS) return;
    lastAccepted = t;
    frame.showPage(path);
  });
}
