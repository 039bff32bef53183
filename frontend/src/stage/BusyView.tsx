import { ActivityRow } from "../activity/ActivityRow";
import { SHOWN_ACTIVITIES } from "../activity/activity";
import { useApp, useAppState, useT } from "../shell/appContext";
import "./busy.css";

function ThinkingKibo({ label }: { label: string }) {
  return (
    <svg
      className="stage-busy-kibo"
      width="120"
      height="120"
      viewBox="0 0 48 48"
      role="img"
      aria-label={label}
    >
      <defs>
        <radialGradient id="busy-body" cx="50%" cy="30%" r="65%">
          <stop offset="0%" stopColor="#FFFCF8" />
          <stop offset="100%" stopColor="#F0E5D2" />
        </radialGradient>
        <radialGradient id="busy-shine" cx="40%" cy="25%" r="30%">
          <stop offset="0%" stopColor="#FFFFFF" stopOpacity="0.95" />
          <stop offset="100%" stopColor="#FFFFFF" stopOpacity="0" />
        </radialGradient>
        <linearGradient id="busy-star" x1="0%" y1="0%" x2="100%" y2="100%">
          <stop offset="0%" stopColor="#FFD66B" />
          <stop offset="100%" stopColor="#FF8C5A" />
        </linearGradient>
      </defs>
      <g className="busy-kibo-body">
        <ellipse cx="22" cy="26" rx="18" ry="16.5" fill="url(#busy-body)" stroke="#E5DAC4" />
        <ellipse cx="17" cy="17" rx="9" ry="5" fill="url(#busy-shine)" />
        <g fill="none" stroke="#2B2342" strokeLinecap="round">
          <path d="M14 23.5C14.7 24.5 15.9 24.5 16.6 23.5" strokeWidth="2.2" />
          <path d="M27.4 23.5C28.1 24.4 29.3 24.4 30 23.5" strokeWidth="2.1" />
          <path d="M19.5 29.5C20.5 30.9 23.5 30.9 24.5 29.3" strokeWidth="1.6" />
        </g>
        <ellipse cx="12" cy="28" rx="2.5" ry="1.6" fill="#FFAE8C" opacity="0.5" />
        <ellipse cx="32" cy="28" rx="2.8" ry="1.7" fill="#FFAE8C" opacity="0.5" />
      </g>
      <g className="busy-kibo-star">
        <circle cx="40" cy="9.5" r="5.5" fill="#FFD66B" opacity="0.2" />
        <path
          d="M40 6 L41 8.5 L43.5 8.8 L41.5 10.5 L42 13 L40 11.7 L38 13 L38.5 10.5 L36.5 8.8 L39 8.5 Z"
          fill="url(#busy-star)"
          stroke="#D24A2C"
          strokeWidth="0.5"
        />
      </g>
      <g className="busy-kibo-thinking" fill="#FFAE8C">
        <circle cx="8" cy="38" r="1.8" />
        <circle cx="13" cy="40" r="1.4" />
        <circle cx="17" cy="41" r="1" />
      </g>
    </svg>
  );
}

/** What the stage shows while a turn runs and no work is on it yet. */
export function BusyView() {
  const { askFlow } = useApp();
  const t = useT();
  const activities = useAppState((s) => s.activities);
  const shown = activities.slice(-SHOWN_ACTIVITIES);
  return (
    <div className="stage-busy">
      <ThinkingKibo label={t("busy_thinking_aria")} />
      <div className="stage-busy-text">{t("busy_making_it")}</div>
      <div className="stage-busy-chars">{t("busy_seconds_info")}</div>
      <button
        type="button"
        className="stage-busy-cancel"
        title={t("busy_stop_title")}
        onClick={() => void askFlow.stop()}
      >
        {t("busy_stop_btn")}
      </button>
      {shown.length ? (
        <div className="stage-busy-activities">
          {shown.map((a) => (
            <ActivityRow key={a.id} activity={a} />
          ))}
        </div>
      ) : null}
    </div>
  );
}
