import type { Bridge } from "../bridge/bridge";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { showErrorCard, type ErrorCard } from "./errorSlice";

/**
 * The card of a work the program stopped for holding the window: the folder is for parents. It
 * offers no Retry: the last chat message is not what got stuck. `turnStopped`: a turn ran, and
 * its message is back in the input.
 */
export function stuckCard(t: Translator, folder: string, turnStopped = false): ErrorCard {
  return {
    title: t("err_work_stuck"),
    tip: t(turnStopped ? "err_work_stuck_turn_tip" : "err_work_stuck_tip"),
    raw: folder ? `${t("err_parent_work_folder")}\n${folder}` : t("err_parent_stuck_no_folder"),
    retryable: false,
  };
}

/**
 * The folder the program named when it loaded this page again after stopping a stuck work
 * ("" when the work had none); null when the page started as usual.
 */
export function stuckFolderOf(search: string): string | null {
  const params = new URLSearchParams(search);
  return params.has("stuck") ? (params.get("stuck") ?? "") : null;
}

/**
 * Whether the program loaded this page again after losing it (a stuck work, a web process that
 * ended): such a page puts nothing on the stage by itself, since any work might be what took the
 * last one down.
 */
export function pageBroughtBack(search: string): boolean {
  const params = new URLSearchParams(search);
  return params.has("stuck") || params.has("recovered");
}

/**
 * The card after the child chose to stop a work's pop-ups: the work runs on, nothing got stuck,
 * so it says what the program now does with the pop-ups. The folder is for parents.
 */
export function dialogsOffCard(t: Translator, folder: string): ErrorCard {
  return {
    title: t("err_work_dialogs_off_title"),
    tip: t("err_work_dialogs_off_tip"),
    raw: folder ? `${t("err_parent_work_folder")}\n${folder}` : t("err_parent_stuck_no_folder"),
    retryable: false,
  };
}

/** Shows the card whenever the child stops the shown work's dialogs. */
export function watchDialogsOff(
  store: AppStore,
  bridge: Pick<Bridge, "listen">,
  getT: () => Translator,
): () => void {
  return bridge.listen("work_stuck", (p) => {
    const folder = typeof p?.folder === "string" ? p.folder : "";
    store.set((s) => showErrorCard(s, dialogsOffCard(getT(), folder)));
  });
}
