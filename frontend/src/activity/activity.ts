import type { AgentEvent } from "../bridge/contract";
import type { TextKey, Translator } from "../i18n";

export interface AgentActivity {
  id: string;
  name: string;
  summary: string;
  status: "running" | "ok" | "err";
  /** The page's clock when the call was announced, in ms. */
  startedAt: number;
}

export interface ActivityState {
  /** Tool calls of the running turn, oldest first, at most 8. */
  activities: AgentActivity[];
  /** `tool_use` events since the turn started. */
  stepCount: number;
}

export const activityDefaults: ActivityState = { activities: [], stepCount: 0 };

export const MAX_ACTIVITIES = 8;
export const SHOWN_ACTIVITIES = 5;
/** How long the list of a finished turn stays. */
export const DONE_CLEAR_MS = 1_500;
export const THINKING_NEXT_MS = 10_000;

type Look = { emoji: string; verbKey: TextKey };
const LOOKS: readonly [readonly string[], Look][] = [
  [["write_file", "edit_file"], { emoji: "\u270D\uFE0F", verbKey: "tool_writing" }],
  [["apply_patch"], { emoji: "\u270F\uFE0F", verbKey: "tool_editing" }],
  [["read_file", "view_file"], { emoji: "\u{1F440}", verbKey: "tool_reading" }],
  [["list_dir", "list_directory"], { emoji: "\u{1F4C2}", verbKey: "tool_listing_dir" }],
  [["list_projects"], { emoji: "\u{1F4DA}", verbKey: "tool_listing_works" }],
  [["exec_shell", "run_shell", "shell"], { emoji: "\u{1F680}", verbKey: "tool_running" }],
  [["file_search", "grep_files", "search_files"], { emoji: "\u{1F50D}", verbKey: "tool_finding" }],
  [["fetch_url", "web_fetch"], { emoji: "\u{1F310}", verbKey: "tool_web_fetch" }],
  [["web_search"], { emoji: "\u{1F50E}", verbKey: "tool_web_search" }],
  [["image_ocr"], { emoji: "\u{1F5BC}\uFE0F", verbKey: "tool_image_ocr" }],
  [["subagent", "task"], { emoji: "\u{1F91D}", verbKey: "tool_subagent" }],
  [["todo", "todo_list"], { emoji: "\u{1F4CB}", verbKey: "tool_todo" }],
  [["git", "git_history"], { emoji: "\u{1F4BE}", verbKey: "tool_git" }],
];
const DEFAULT_LOOK: Look = { emoji: "\u{1F527}", verbKey: "tool_default" };

export function toolLook(name: string): Look {
  return LOOKS.find(([names]) => names.includes(name))?.[1] ?? DEFAULT_LOOK;
}

const SUMMARY_FIELDS = ["path", "file_path", "query", "url", "command"];

const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v !== "";

/** What a call works on, cut to 30 UTF-16 code units. */
export function toolSummary(input: unknown): string {
  if (!input || typeof input !== "object") return "";
  const fields = input as Record<string, unknown>;
  const named = SUMMARY_FIELDS.map((f) => fields[f]).find(nonEmptyText);
  const text = named ?? Object.values(fields).find(nonEmptyText) ?? "";
  return text.length > 30 ? `${text.slice(0, 27)}\u2026` : text;
}

export function madeUpId(random: () => number = Math.random): string {
  return random().toString(36).slice(2, 8);
}

/** The list after one agent event; `null` for events that change nothing. */
export function activityAfterEvent(
  s: ActivityState,
  event: AgentEvent,
  now: number,
  newId: () => string = madeUpId,
): Partial<ActivityState> | null {
  if (event.type === "tool_use") {
    const id = nonEmptyText(event.id) ? event.id : newId();
    const name = nonEmptyText(event.name) ? event.name : "tool";
    const input = event.input && typeof event.input === "object" ? event.input : {};
    const entry: AgentActivity = {
      id,
      name,
      summary: toolSummary(input),
      status: "running",
      startedAt: now,
    };
    const kept = s.activities.filter((a) => a.id !== id);
    return {
      stepCount: s.stepCount + 1,
      activities: [...kept, entry].slice(-MAX_ACTIVITIES),
    };
  }
  if (event.type === "tool_result") {
    const id = typeof event.id === "string" ? event.id : "";
    if (!s.activities.some((a) => a.id === id)) return null;
    const status = event.status === "success" ? "ok" : "err";
    return { activities: s.activities.map((a) => (a.id === id ? { ...a, status } : a)) };
  }
  return null;
}

export const clearActivities = (): Partial<ActivityState> => ({ activities: [] });

/** The status pill's phrase about the latest call. */
export function latestActivityPhrase(
  t: Translator,
  activities: readonly AgentActivity[],
  now: number,
): string {
  const last = activities[activities.length - 1];
  if (!last) return t("busy_warming_up");
  let phrase = `· ${t(toolLook(last.name).verbKey)}`;
  if (last.summary) phrase += ` ${last.summary}`;
  if (now - last.startedAt > THINKING_NEXT_MS) phrase += ` ${t("busy_thinking_next")}`;
  return phrase;
}
