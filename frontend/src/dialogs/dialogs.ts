import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import type { DialogRequest } from "./dialogRequest";
import { closeDialog, openDialog } from "./dialogSlice";

export type DialogOutcome = "ok" | "cancel" | "dismiss";

export interface Dialogs {
  /** Opens a confirmation; an open dialog is replaced and its actions never run. */
  askConfirm(request: DialogRequest): void;
  /** Opens a notice with one "got it" button. */
  showNotice(title: string, body?: string): void;
  /** Closes the open dialog, then runs the actions of that way of closing. */
  close(outcome: DialogOutcome): void;
}

export function createDialogs(store: AppStore, getT: () => Translator): Dialogs {
  return {
    askConfirm(request) {
      store.set((s) => openDialog(s, request));
    },
    showNotice(title, body) {
      const t = getT();
      const request = { title, body, okText: t("btn_got_it"), cancelText: "", onOk: () => {} };
      store.set((s) => openDialog(s, request));
    },
    close(outcome) {
      const request = store.get().dialog;
      if (!request) return;
      store.set(closeDialog());
      if (outcome === "ok") {
        request.onOk();
      } else if (outcome === "cancel") {
        request.onDismiss?.();
        request.onCancel?.();
      } else {
        request.onDismiss?.();
      }
    },
  };
}
