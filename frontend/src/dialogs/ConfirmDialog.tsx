import { useEffect, useRef } from "react";
import { useApp, useAppState, useT } from "../shell/appContext";
import "./dialogs.css";

export function ConfirmDialog() {
  const { dialogs } = useApp();
  const t = useT();
  const request = useAppState((s) => s.dialog);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!request) return;
    okRef.current?.focus();
    // Escape is the dialog's alone: taken before any other listener, so a panel under the dialog
    // (the gallery) stays open.
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopImmediatePropagation();
      dialogs.close("dismiss");
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        // Enter acts as a press of the focused button; anywhere else it confirms.
        e.preventDefault();
        dialogs.close(document.activeElement === cancelRef.current ? "cancel" : "ok");
      }
    };
    window.addEventListener("keydown", onEscape, true);
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("keydown", onEscape, true);
      window.removeEventListener("keydown", onKeyDown);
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
