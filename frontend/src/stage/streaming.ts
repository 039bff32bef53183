import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";
import type { Frame } from "./frame";

export const STREAM_RELOAD_GAP_MS = 1_000;

/**
 * Shows each page the agent writes, at most once a second: a page written in bursts would
 * otherwise reload faster than it can draw. The last page told within the second is shown when
 * the second is over, unless the frame was given something else since it was told (the turn's
 * answer, a work from the gallery): the final write of a page is never lost.
 */
export function listenWorkStreaming(
  store: AppStore,
  bridge: Pick<Bridge, "listen">,
  frame: Pick<Frame, "showWritten">,
  now: () => number = Date.now,
): () => void {
  let lastAccepted: number | null = null;
  let held: string | null = null;
  let heldOver = ""; // what the frame showed when the held page was told
  let timer: ReturnType<typeof setTimeout> | null = null;
  const show = (path: string) => {
    held = null;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    lastAccepted = now();
    frame.showWritten(path);
  };
  const replay = () => {
    timer = null;
    const path = held;
    const s = store.get();
    if (path !== null && !s.stopRequested && s.frameAddress === heldOver) show(path);
    held = null;
  };
  const unlisten = bridge.listen("work_streaming", (payload) => {
    if (store.get().stopRequested) return;
    const path = payload?.abs_path;
    if (typeof path !== "string" || path === "") return;
    const t = now();
    if (lastAccepted !== null && t - lastAccepted < STREAM_RELOAD_GAP_MS) {
      held = path;
      heldOver = store.get().frameAddress;
      timer ??= setTimeout(replay, STREAM_RELOAD_GAP_MS - (t - lastAccepted));
      return;
    }
    show(path);
  });
  return () => {
    if (timer !== null) clearTimeout(timer);
    unlisten();
  };
}
