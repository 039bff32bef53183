import { memo } from "react";
import { useT } from "../shell/appContext";
import { toolLook, type AgentActivity } from "./activity";
import "./activity.css";

const MARKS = { ok: "\u2705", err: "\u274C" } as const;

export const ActivityRow = memo(function ActivityRow({ activity }: { activity: AgentActivity }) {
  const t = useT();
  const look = toolLook(activity.name);
  const mark = activity.status === "running" ? look.emoji : MARKS[activity.status];
  return (
    <div className={`busy-activity is-${activity.status}`}>
      <span className="busy-activity-emoji">{mark}</span>
      <span className="busy-activity-verb">{t(look.verbKey)}</span>
      {activity.summary ? <span className="busy-activity-summary">{activity.summary}</span> : null}
    </div>
  );
});
