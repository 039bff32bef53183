import type { Bridge } from "../bridge/bridge";
import type { AppState, AppStore } from "../state/appState";
import { folderOf } from "./workBridge";

const wantedDir = (s: Pick<AppState, "framePath">): string | null =>
  s.framePath ? folderOf(s.framePath) : null;

/** The frame may go to its address: the shell holds the folder of the page it shows. */
export const frameMayLoad = (
  s: Pick<AppState, "framePath" | "frameShownDir" | "frameShownPending">,
): boolean => !s.frameShownPending && wantedDir(s) === s.frameShownDir;

type ShownState = AppState["frameShownState"];

const stateOf = (answer: unknown): ShownState =>
  answer === "shown" || answer === "pending" || answer === "refused" ? answer : null;

/**
 * Tells the shell which work the frame shows, before the frame goes there: the shell keeps the
 * frame within that work's folder and gives saved values to its pages only. Each change is sent
 * in order; the frame's address (`frameSrc`) waits for the answer to the latest one, so that a
 * page never arrives while the shell still holds another folder (ten switches in a second
 * included). A folder the shell could not find there yet (an agent announces a page before its
 * tool writes it), or whose page the shell refused the frame, is asked again at each new address
 * of the frame, which is when its page may have been written. A page a turn wrote is told again
 * with its address, which the frame waits for as well: the shell ends the child's stop of the
 * work's dialogs when that very page comes, and not for a sub-page of the page before it.
 */
export function watchShownWork(
  store: AppStore,
  bridge: Pick<Bridge, "invoke" | "listen">,
): () => void {
  let requested: string | null = null;
  let toldWritten = "";
  let latest = 0;
  const request = (dir: string | null, written: string | null) => {
    requested = dir;
    if (written !== null) toldWritten = written;
    const mine = ++latest;
    store.set({ frameShownPending: true });
    // Refused or not, the frame may go on: the shell then holds no work and lets no page in.
    const settle = (state: ShownState) => {
      if (mine === latest)
        store.set({ frameShownDir: dir, frameShownPending: false, frameShownState: state });
    };
    try {
      bridge
        .invoke("set_shown_work", written === null ? { folder: dir } : { folder: dir, written })
        .then(
          (answer) => settle(stateOf(answer)),
          () => settle(dir === null ? null : "unshowable"),
        );
    } catch {
      settle(dir === null ? null : "unshowable");
    }
  };
  let address = store.get().frameAddress;
  const check = () => {
    const before = store.get();
    const dir = wantedDir(before);
    const moved = before.frameAddress !== address;
    address = before.frameAddress;
    const unsure = before.frameShownState === "pending" || before.frameShownState === "refused";
    const written =
      dir !== null &&
      before.frameWritten !== "" &&
      before.frameWritten === before.frameAddress &&
      before.frameWritten !== toldWritten
        ? before.frameWritten
        : null;
    if (dir !== requested || written !== null || (moved && unsure && !before.frameShownPending))
      request(dir, written);
    const s = store.get();
    if (frameMayLoad(s) && s.frameSrc !== s.frameAddress) store.set({ frameSrc: s.frameAddress });
  };
  check();
  const unsubscribe = store.subscribe(check);
  // A page of the shown work refused (its folder became a link meanwhile): not shown after all,
  // so the next address asks again.
  const unlisten = bridge.listen("work_frame_refused", () => {
    if (store.get().frameShownState === "shown") store.set({ frameShownState: "refused" });
  });
  return () => {
    unlisten();
    unsubscribe();
  };
}
