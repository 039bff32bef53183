import type { MouseEvent, ReactNode } from "react";
import type { Bridge } from "../bridge/bridge";
import { LanguageMenu } from "../i18n/LanguageMenu";
import { useApp, useAppState, useT } from "./appContext";
import { MascotFace } from "./Mascot";
import { APP_VERSION } from "./version";
import "./titlebar.css";

// Only a press on the bar itself moves the window: its brand, texts and spacer let the pointer
// through, and buttons and the language menu are never part of the drag region.
function onDragPress(e: MouseEvent<HTMLElement>, win: Bridge["window"]) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  e.preventDefault();
  // The second press of a double click maximises; a third press does nothing.
  if (e.detail <= 1) win.startDragging().catch(() => {});
  else if (e.detail === 2) win.toggleMaximize().catch(() => {});
}

function WindowButton(props: {
  kind: "min" | "max" | "close";
  label: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={`tb-btn tb-btn-${props.kind}`}
      title={props.label}
      aria-label={props.label}
      onClick={props.onClick}
    >
      <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
        {props.children}
      </svg>
    </button>
  );
}

const report = (p: Promise<void>) => void p.catch((e) => console.warn("window op failed", e));

export function TitleBar() {
  const { store, bridge, closeFlow } = useApp();
  const t = useT();
  const locale = useAppState((s) => s.locale);
  const win = bridge.window;
  return (
    <header className="titlebar" onMouseDown={(e) => onDragPress(e, win)}>
      <div className="titlebar-brand">
        <MascotFace className="titlebar-mascot" />
        <div className="titlebar-text">
          <div className="titlebar-name">
            {t("app_name")}
            <span className="titlebar-version">{`v${APP_VERSION}`}</span>
          </div>
          <div className="titlebar-sub">{t("app_subtitle")}</div>
        </div>
      </div>
      <div className="titlebar-spacer" />
      <LanguageMenu locale={locale} onLocaleChange={(l) => store.set({ locale: l })} />
      <div className="titlebar-controls">
        <WindowButton kind="min" label={t("win_minimize")} onClick={() => report(win.minimize())}>
          <line
            x1="3"
            y1="7"
            x2="11"
            y2="7"
            stroke="currentColor"
            strokeWidth="1.4"
            strokeLinecap="round"
          />
        </WindowButton>
        <WindowButton
          kind="max"
          label={t("win_maximize")}
          onClick={() => report(win.toggleMaximize())}
        >
          <rect
            x="3"
            y="3"
            width="8"
            height="8"
            rx="1.2"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.4"
            strokeLinecap="round"
          />
        </WindowButton>
        <WindowButton kind="close" label={t("win_close")} onClick={closeFlow.closeButton}>
          <g stroke="currentColor" strokeWidth="1.6" strokeLinecap="round">
            <line x1="4" y1="4" x2="10" y2="10" />
            <line x1="10" y1="4" x2="4" y2="10" />
          </g>
        </WindowButton>
      </div>
    </header>
  );
}
