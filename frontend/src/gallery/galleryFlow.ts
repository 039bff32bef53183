import type { Work } from "../bridge/contract";
import type { AppServices } from "../shell/appContext";
import { folderOf } from "../stage/workBridge";
import { workKey } from "../stage/frameSlice";

export const VEIL_MS = 220;

type Deps = Pick<
  AppServices,
  "store" | "bridge" | "frame" | "works" | "dialogs" | "askFlow" | "getT"
>;

/** A page path or a folder in one form, so "C:/w/a/index.html" and "C:\w\a\" compare equal. */
export function sameFolderKey(path: string): string {
  return path
    .replace(/\//g, "\\")
    .replace(/\\index\.html$/i, "")
    .replace(/\\+$/, "");
}

export function createGalleryFlow(app: Deps) {
  const { store, frame, bridge, works, dialogs } = app;

  function showWork(work: Work) {
    store.set({ switching: true, shownWork: workKey(work) });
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
    if (s.shownWork !== workKey(work)) return false;
    return work.path ? s.framePath === work.path : s.frameHtml === work.html;
  }

  async function commitRename(work: Work): Promise<void> {
    const text = store.get().renameDraft.trim();
    store.set({ renamingWork: null });
    if (!work.path || text === work.title) return;
    try {
      await bridge.invoke("set_work_title", { path: work.path, title: text });
      await works.replace();
    } catch (e) {
      console.error("set_work_title failed", e);
      dialogs.showNotice(app.getT()("gallery_rename_fail"));
    }
  }

  async function deleteNow(work: Work): Promise<void> {
    try {
      await bridge.invoke("delete_work", { workId: work.id, path: work.path ?? null });
      await works.replace();
    } catch (e) {
      console.error("delete_work failed", e);
      const t = app.getT();
      dialogs.showNotice(t("alert_delete_fail_title"), t("delete_fail_tip"));
      return;
    }
    if (store.get().shownWork === workKey(work)) {
      store.set({ shownWork: null });
      frame.clearFrame();
    }
    const project = store.get().currentProjectDir;
    if (work.path && project && sameFolderKey(work.path) === sameFolderKey(project)) {
      store.set({ currentProjectDir: null });
      frame.clearFrame();
    }
  }

  async function clearNow(): Promise<void> {
    const t = app.getT();
    let removed: number;
    try {
      removed = await bridge.invoke("clear_all_works");
      await works.replace();
    } catch (e) {
      console.error("clear_all_works failed", e);
      dialogs.showNotice(t("alert_clear_fail_title"), t("clear_fail_tip"));
      return;
    }
    store.set({ shownWork: null, currentProjectDir: null });
    frame.clearFrame();
    dialogs.showNotice(t("alert_cleared_title"), t("alert_cleared_body", { n: removed }));
  }

  /** Resolves once the dialog is closed and, on OK, the action has finished. */
  function confirmThen(
    request: { title: string; body: string; okText: string; cancelText: string },
    action: () => Promise<void>,
  ): Promise<void> {
    return new Promise<void>((resolve) => {
      dialogs.askConfirm({
        ...request,
        danger: true,
        onOk: () => void action().then(resolve),
        onDismiss: () => resolve(),
      });
    });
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
        dialogs.askConfirm({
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

    startRename(work: Work) {
      store.set({ renamingWork: workKey(work), renameDraft: work.title });
    },
    editRename(text: string) {
      store.set({ renameDraft: text });
    },
    cancelRename() {
      store.set({ renamingWork: null });
    },
    commitRename,

    deleteWork(work: Work): Promise<void> {
      const t = app.getT();
      return confirmThen(
        {
          title: t("confirm_delete_one_title", { title: work.title }),
          body: t("confirm_delete_one_body"),
          okText: t("confirm_delete_one_ok"),
          cancelText: t("confirm_delete_one_cancel"),
        },
        () => deleteNow(work),
      );
    },

    clearAll(): Promise<void> {
      const t = app.getT();
      return confirmThen(
        {
          title: t("confirm_clear_all_title", { n: store.get().worksList.length }),
          body: t("confirm_clear_all_body"),
          okText: t("confirm_clear_all_ok"),
          cancelText: t("confirm_clear_all_cancel"),
        },
        () =>
          confirmThen(
            {
              title: t("confirm_clear_all2_title"),
              body: t("confirm_clear_all2_body"),
              okText: t("confirm_clear_all2_ok"),
              cancelText: t("confirm_clear_all2_cancel"),
            },
            clearNow,
          ),
      );
    },
  };
}

export type GalleryFlow = ReturnType<typeof createGalleryFlow>;
