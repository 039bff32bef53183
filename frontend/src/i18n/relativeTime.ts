import type { Locale } from "./locale";
import type { Translator } from "./texts";

const MINUTE = 60;
const HOUR = 3_600;
const DAY = 86_400;
const WEEK = 604_800;

export function relativeTime(
  createdAtSecs: number,
  t: Translator,
  locale: Locale,
  nowMs: number = Date.now(),
): string {
  const age = nowMs / 1000 - createdAtSecs;
  if (age < MINUTE) return t("time_just_now");
  if (age < HOUR) return t("time_minutes_ago", { n: Math.floor(age / MINUTE) });
  if (age < DAY) return t("time_hours_ago", { n: Math.floor(age / HOUR) });
  if (age < WEEK) return t("time_days_ago", { n: Math.floor(age / DAY) });
  return new Date(createdAtSecs * 1000).toLocaleDateString(locale, {
    month: "short",
    day: "numeric",
  });
}
