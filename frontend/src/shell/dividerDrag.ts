import type { AppStore } from "../state/appState";
import { STORAGE_KEYS, readStored, safeStorage, writeStored } from "../state/storage";

export const CHAT_WIDTH_KEY = STORAGE_KEYS.chatWidth;
export const DEFAULT_CHAT_WIDTH = "36%";
const MIN_PERCENT = 15;
const MAX_PERCENT = 75;

/** The stored width is used as it is: it was written by this page. */
export function loadChatWidth(
  storage: Pick<Storage, "getItem"> | undefined = safeStorage(),
): string {
  return readStored(CHAT_WIDTH_KEY, storage) || DEFAULT_CHAT_WIDTH;
}

/** The chat width for a pointer at `clientX` over the body's box, as "NN.N%". */
export function chatWidthAt(clientX: number, body: { left: number; width: number }): string {
  const raw = body.width > 0 ? ((clientX - body.left) / body.width) * 100 : MIN_PERCENT;
  const p = Math.min(MAX_PERCENT, Math.max(MIN_PERCENT, raw));
  return `${p.toFixed(1)}%`;
}

export interface DragStart {
  clientX: number;
  preventDefault(): void;
}

/**
 * Follows the pointer from a press on the divider until the button is released anywhere in the
 * window, then stores the width. Returns false when no drag starts (the chat is collapsed).
 */
export function startDividerDrag(
  store: AppStore,
  press: DragStart,
  bodyRect: { left: number; width: number },
  win: Window = window,
  storage: Pick<Storage, "setItem"> | undefined = safeStorage(),
): boolean {
  if (store.get().chatCollapsed) return false;
  press.preventDefault();
  const rect = { left: bodyRect.left, width: bodyRect.width };
  const doc = win.document;
  store.set({ dragging: true });
  doc.body.classList.add("is-pane-dragging");

  const onMove = (e: MouseEvent) => store.set({ chatWidth: chatWidthAt(e.clientX, rect) });
  const onUp = () => {
    win.removeEventListener("mousemove", onMove);
    win.removeEventListener("mouseup", onUp);
    store.set({ dragging: false });
    doc.body.classList.remove("is-pane-dragging");
    // Not stored: the width holds until the program ends.
    writeStored(CHAT_WIDTH_KEY, store.get().chatWidth, storage);
  };
  win.addEventListener("mousemove", onMove);
  win.addEventListener("mouseup", onUp);
  return true;
}
