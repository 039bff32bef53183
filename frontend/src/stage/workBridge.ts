/**
 * The one listener for the messages the work frame posts to the app page: the heartbeat of the
 * page on the stage. A work's saves never come this way: each leaves the work's page while its
 * storage call runs, through a script world of the program's own, straight to the back end.
 */
export type WorkMessageAction = { kind: "heartbeat" };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

/** The folder of a page file; either separator, since paths may come from any side. */
export function folderOf(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : null;
}

/** What a message of the work's page asks for, or null to drop it. */
export function readWorkMessage(data: unknown): WorkMessageAction | null {
  if (!isRecord(data)) return null;
  if (data.type === "pebblix_iframe" && data.kind === "loaded") return { kind: "heartbeat" };
  return null;
}

/**
 * Hears the heartbeat of the page on the stage: only the frame's own window is heard, not a page
 * in a frame of it, nor any other window.
 */
export function installWorkBridge(opts: {
  frameWindow: () => Window | null;
  onHeartbeat: () => void;
  target?: Window;
}): () => void {
  const target = opts.target ?? window;
  const onMessage = (e: MessageEvent) => {
    const frameWin = opts.frameWindow();
    if (!frameWin || e.source !== frameWin) return;
    if (readWorkMessage(e.data)?.kind === "heartbeat") opts.onHeartbeat();
  };
  target.addEventListener("message", onMessage);
  return () => target.removeEventListener("message", onMessage);
}
