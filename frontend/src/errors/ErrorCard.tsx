import { useApp, useAppState, useT } from "../shell/appContext";
import { copyText } from "./copy";
import { clearErrorCard } from "./errorSlice";
import "./errors.css";

export function ErrorCard() {
  const { store, dialogs, askFlow } = useApp();
  const t = useT();
  const card = useAppState((s) => s.errorCard);
  const canRetry = useAppState((s) => s.lastAsk !== null);
  const busy = useAppState((s) => s.busy);
  if (!card) return null;
  const offerRetry = canRetry && card.retryable !== false;

  const onCopy = () => {
    void copyText(card.raw).then((ok) => {
      if (ok) dialogs.showNotice(t("alert_copied_title"), "");
      else dialogs.showNotice(t("alert_copy_fail_title"), t("alert_copy_fail_body"));
    });
  };

  return (
    <div className="error-card" role="alert">
      <div className="error-card-head">
        <span className="error-emoji" aria-hidden="true">
          😵‍💫
        </span>
        <span className="error-title">{card.title}</span>
      </div>
      {card.tip ? <div className="error-tip">{card.tip}</div> : null}
      <details className="error-raw">
        <summary>{t("err_parent_label")}</summary>
        <pre>{card.raw}</pre>
        <button type="button" className="error-copy" onClick={onCopy}>
          {t("btn_copy")}
        </button>
      </details>
      <div className="error-actions">
        <button type="button" className="error-dismiss" onClick={() => store.set(clearErrorCard())}>
          {t("btn_dismiss")}
        </button>
        {offerRetry ? (
          <button
            type="button"
            className="error-retry"
            disabled={busy}
            onClick={() => void askFlow.retry()}
          >
            {t("btn_retry")}
          </button>
        ) : null}
      </div>
    </div>
  );
}
