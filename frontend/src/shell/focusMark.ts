// WebKit matches :focus-visible for a script's focus only when the last input was a key, so a
// focus the program moves after a click would show no ring. Such a focus carries this mark,
// which the theme draws as the same ring; a press of the pointer takes it away again, as the
// pointer's own focus shows none.
export const FOCUS_MARK = "data-focus-shown";

let listening = false;

function unmarkAll(doc: Document) {
  for (const el of doc.querySelectorAll(`[${FOCUS_MARK}]`)) el.removeAttribute(FOCUS_MARK);
}

/** Focuses `el` with a visible ring, whatever the child last used. */
export function focusShown(el: HTMLElement | null | undefined, options?: FocusOptions): void {
  if (!el) return;
  const doc = el.ownerDocument;
  if (!listening) {
    listening = true;
    doc.addEventListener("pointerdown", () => unmarkAll(doc), true);
    doc.addEventListener("mousedown", () => unmarkAll(doc), true);
  }
  unmarkAll(doc);
  el.setAttribute(FOCUS_MARK, "");
  el.addEventListener("blur", () => el.removeAttribute(FOCUS_MARK), { once: true });
  el.focus(options);
}
