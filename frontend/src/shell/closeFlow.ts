import type { Bridge } from "../bridge/bridge";
import type { Dialogs } from "../dialogs/dialogs";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";

export interface CloseFlow {
  /** The title bar's close button. */
  closeButton(): void;
  /** The back end's `close_request`: every other way of closing the window. */
  closeRequested(): void;
}

const ignore = () => {};

export function createCloseFlow(
  store: AppStore,
  bridge: Pick<Bridge, "invoke" | "window">,
  dialogs: Pick<Dialogs, "askConfirm">,
  getT: () => Translator,
): CloseFlow {
  const confirmClose = (onOk: () => void, onDismiss?: () => void) => {
    const t = getT();
    dialogs.askConfirm({
      title: t("close_confirm_title"),
      body: t("close_confirm_body"),
      okText: t("close_confirm_ok"),
      cancelText: t("close_confirm_cancel"),
      danger: false,
      onOk,
      onDismiss,
    });
  };

  // Stopping the agent may fail; the window closes all the same.
  const stopAgent = () => bridge.invoke("cancel_xiaomu").then(ignore, ignore);

  // On the button's road the shell's own close is the fallback: it comes back as close_request.
  const forceCloseOrShell = () =>
    bridge.invoke("force_close").catch(() => bridge.window.close().catch(ignore));

  // On the event's road a failed force_close must not leave the window unclosable.
  const forceCloseOrRelease = () =>
    bridge.invoke("force_close").catch(() => store.set({ closePending: false }));

  return {
    closeButton() {
      if (store.get().busy) {
        confirmClose(() => void stopAgent().then(forceCloseOrShell));
      } else {
        void forceCloseOrShell();
      }
    },
    closeRequested() {
      if (store.get().closePending) return;
      store.set({ closePending: true });
      if (store.get().busy) {
        confirmClose(
          () => void stopAgent().then(forceCloseOrRelease),
          () => store.set({ closePending: false }),
        );
      } else {
        void forceCloseOrRelease();
      }
    },
  };
}
