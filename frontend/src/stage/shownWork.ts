import type { Bridge } from "../bridge/bridge";
import type { AppState, AppStore } from "../state/appState";
import { folderOf } from "./workBridge";

const wantedDir = (s: Pick<AppState, "framePath">): string | null =>
  s.framePath ? folderOf(s.framePath) : null;

/** The frame may go to its address: the shell holds the folder of the page it shows. */
export const frameMayLoad = (
  s: Pick<AppState, "framePath" | "frameShownDir" | "frameShownPending">,
): boolean => !s.frameShownPending && wantedDir(s) === s.frameShownDir;

/**
 * Tells the shell which work the frame shows, before the frame goes there: the shell keeps the
 * frame within that work's folder and gives saved values to its pages only. Each change is sent
 * in order; the frame's address (`frameSrc`) waits for the answer to the latest one, so that a
 * page never arrives while the shell still holds another folder (ten switches in a second
 * included).
 */
export function watchShownWork(store: AppStore, bridge: Pick<Bridge, "invoke">): () => void {
  let requested: string | null = null;
  let latest = 0;
  const request = (dir: string | null) => {
    requested = dir;
    const mine = ++latest;
    store.set({ frameShownPending: true });
    // Refused or not, the frame may go on: the shell then holds no work and lets no page in.
    const settle = () => {
      if (mine === latest) store.set({ frameShownDir: dir, frameShownPending: false });
    };
    try {
      bridge.invoke("set_shown_work", { folder: dir }).then(settle, settle);
    } catch {
      settle();
    }
  };
  const check = () => {
    const dir = wantedDir(store.get());
    if (dir !== requested) request(dir);
    const s = store.get();
    if (frameMayLoad(s) && s.frameSrc !== s.frameAddress) store.set({ frameSrc: s.frameAddress });
  };
  check();
  return store.subscribe(check);
}
