import type { Work } from "../bridge/contract";
import type { AppServices } from "../shell/appContext";
import { folderOf } from "../stage/workBridge";

export const VEIL_MS = 220;

type Deps = Pick<AppServices, "store" | "frame" | "dialogs" | "askFlow" | "getT">;

export function createGalleryFlow(app: Deps) {
  const { store, frame } = app;

  function showWork(work: Work) {
    store.set({ switching: true, shownWorkId: work.id });
    if (work.path) {
      frame.showPage(work.path);
      store.set({ currentProjectDir: folderOf(work.path) });
    } else {
      frame.showInline(work.html);
      store.set({ currentProjectDir: null });
    }
    setTimeout(() => store.set({ switching: false }), VEIL_MS);
  }

  /** The frame still shows this work's own page; a turn or a game may have replaced it. */
  function stillShown(work: Work): boolean {
    const s = store.get();
    if (s.shownWorkId !== work.id) return false;
    return work.path ? s.framePath === work.path : s.frameHtml === work.html;
  }

  return {
    showWork,
    pickWork(work: Work): Promise<void> {
      store.set({ galleryOpen: false });
      if (stillShown(work)) return Promise.resolve();
      if (!store.get().busy) {
        showWork(work);
        return Promise.resolve();
      }
      const t = app.getT();
      return new Promise<void>((resolve) => {
        app.dialogs.askConfirm({
          title: t("confirm_switch_work_title"),
          body: t("confirm_switch_work_body"),
          okText: t("confirm_switch_work_ok"),
          cancelText: t("confirm_switch_work_cancel"),
          // busy stays until the cancel has answered, so no send can start a turn it would end
          onOk: () => void app.askFlow.stop().then(() => (showWork(work), resolve())),
          onDismiss: () => resolve(),
        });
      });
    },
  };
}
