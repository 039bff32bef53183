import type { Bridge } from "../bridge/bridge";
import type { Dialogs } from "../dialogs/dialogs";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";

export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

/**
 * The first picture on the system clipboard, read inside the child's paste. WebKitGTK hands a
 * pasted picture to the page with no items at all: it is only on the clipboard itself.
 */
export async function clipboardPicture(
  clipboard: Pick<Clipboard, "read"> | undefined = navigator.clipboard,
): Promise<File | null> {
  if (!clipboard?.read) return null;
  try {
    for (const item of await clipboard.read()) {
      const type = item.types.find((t) => t.startsWith("image/"));
      if (!type) continue;
      const blob = await item.getType(type);
      const ext = type.slice("image/".length).split("+")[0] || "png";
      return new File([blob], `image.${ext}`, { type });
    }
  } catch (e) {
    console.warn("clipboard read failed", e);
  }
  return null;
}

/** Checks, saves and attaches one picture; refusals and failures are notices. */
export function createAttach(
  store: AppStore,
  bridge: Pick<Bridge, "invoke">,
  dialogs: Pick<Dialogs, "showNotice">,
  getT: () => Translator,
  read: (file: Blob) => Promise<string> = readAsDataUrl,
) {
  return async function attachImage(file: File): Promise<void> {
    const t = getT();
    if (!file.type.startsWith("image/")) {
      dialogs.showNotice(t("alert_not_image_title"), t("alert_not_image_body"));
      return;
    }
    if (file.size > MAX_IMAGE_BYTES) {
      dialogs.showNotice(t("alert_image_too_big_title"), t("alert_image_too_big_body"));
      return;
    }
    try {
      const dataUrl = await read(file);
      const comma = dataUrl.indexOf(",");
      const dataBase64 = comma < 0 ? "" : dataUrl.slice(comma + 1);
      const path = await bridge.invoke("save_image_attachment", {
        dataBase64,
        filename: file.name,
      });
      store.set({ attachment: { path, dataUrl, name: file.name } });
    } catch (e) {
      console.warn("save_image_attachment failed", e);
      const t2 = getT();
      dialogs.showNotice(t2("alert_image_fail_title"), t2("image_fail_tip"));
    }
  };
}

export type AttachImage = ReturnType<typeof createAttach>;
