import { ActivityRow } from "../activity/ActivityRow";
import { SHOWN_ACTIVITIES } from "../activity/activity";
import { useApp, useAppState, useT } from "../shell/appContext";
import { MascotFace } from "../shell/Mascot";
import "./busy.css";

/** What the stage shows while a turn runs and no work is on it yet. */
export function BusyView() {
  const { askFlow } = useApp();
  const t = useT();
  const activities = useAppState((s) => s.activities);
  const shown = activities.slice(-SHOWN_ACTIVITIES);
  return (
    <div className="stage-busy">
      <MascotFace className="stage-busy-kibo" size={120} thinking={t("busy_thinking_aria")} />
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
