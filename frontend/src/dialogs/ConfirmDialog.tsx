import { useEffect, useRef } from "react";
import { useApp, useAppState, useT } from "../shell/appContext";
import { focusShown } from "../shell/focusMark";
import "./dialogs.css";

/** Marks the element that had the keyboard when the dialog opened, for as long as it is open. */
export const OPENER_MARK = "data-dialog-opener";

export function ConfirmDialog() {
  const { dialogs } = useApp();
  const t = useT();
  const request = useAppState((s) => s.dialog);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!request) return;
    // The keyboard goes back where it was when the dialog opened (a card's ×, the title bar's
    // close), not to the page's body.
    const active = document.activeElement;
    const opener =
      active instanceof HTMLElement && active !== document.body && !active.closest(".confirm-modal")
        ? active
        : null;
    // What shows only while it holds the focus (a card's ×) stays shown, or it could not take
    // the focus back.
    opener?.setAttribute(OPENER_MARK, "");
    focusShown(okRef.current);
    const buttons = () =>
      [cancelRef.current, okRef.current].filter((b): b is HTMLButtonElement => b !== null);
    const outcomeOf = (el: Element | null) =>
      el === okRef.current ? "ok" : el === cancelRef.current ? "cancel" : null;
    // Space presses a button when it is let go; only a Space that went down in the dialog may.
    let spaceDown = false;
    // The dialog has the keyboard to itself: every key is taken before any other listener sees
    // it, so nothing behind the dialog (the gallery, the title bar) acts on one.
    const onKeyDown = (e: KeyboardEvent) => {
      e.stopImmediatePropagation();
      if (e.key === "Escape") {
        dialogs.close("dismiss");
        return;
      }
      // WebKitGTK names Shift+Tab (its ISO_Left_Tab) "Unidentified"; the key code is still 9.
      if (e.key === "Tab" || e.keyCode === 9) {
        e.preventDefault();
        const all = buttons();
        const at = all.indexOf(document.activeElement as HTMLButtonElement);
        const step = e.shiftKey ? -1 : 1;
        const to = at < 0 ? okRef.current : all[(at + step + all.length) % all.length];
        focusShown(to);
        return;
      }
      if (e.key === " " || e.key === "Spacebar") {
        e.preventDefault();
        spaceDown = outcomeOf(document.activeElement) !== null;
        return;
      }
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        // Enter presses the dialog's focused button and nothing else; only an Enter pressed
        // while the dialog is open may: a held one that opened it (on a card's ×) repeats.
        e.preventDefault();
        if (e.repeat) return;
        const outcome = outcomeOf(document.activeElement);
        if (outcome) dialogs.close(outcome);
        else focusShown(okRef.current);
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      e.stopImmediatePropagation();
      if (e.key !== " " && e.key !== "Spacebar") return;
      e.preventDefault();
      const outcome = spaceDown ? outcomeOf(document.activeElement) : null;
      spaceDown = false;
      if (outcome) dialogs.close(outcome);
    };
    const onKeyPress = (e: KeyboardEvent) => {
      e.stopImmediatePropagation();
      e.preventDefault();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("keypress", onKeyPress, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("keypress", onKeyPress, true);
      if (opener?.isConnected) focusShown(opener);
      opener?.removeAttribute(OPENER_MARK);
    };
  }, [request, dialogs]);

  if (!request) return null;
  const cancelText = request.cancelText ?? t("btn_cancel");
  return (
    <div className="confirm-overlay confirm-overlay-top" onClick={() => dialogs.close("dismiss")}>
      <div
        className="confirm-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="confirm-title" className="confirm-title">
          {request.title}
        </h2>
        {request.body ? <p className="confirm-body">{request.body}</p> : null}
        <div className="confirm-actions">
          {cancelText !== "" && (
            <button
              ref={cancelRef}
              type="button"
              className="confirm-cancel"
              onClick={() => dialogs.close("cancel")}
            >
              {cancelText}
            </button>
          )}
          <button
            ref={okRef}
            type="button"
            className={request.danger ? "confirm-ok is-danger" : "confirm-ok"}
            onClick={() => dialogs.close("ok")}
          >
            {request.okText || t("btn_ok")}
          </button>
        </div>
      </div>
    </div>
  );
}
