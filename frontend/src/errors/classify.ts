import type { Locale, TextKey, Translator } from "../i18n";

/** One text for any failure value of a command. */
export function errorText(error: unknown): string {
  if (error === null || error === undefined) return "";
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object") {
    const entries = Object.entries(error);
    if (entries.length === 1 && typeof entries[0]![1] === "string") {
      return `${entries[0]![0]}: ${entries[0]![1]}`;
    }
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

type Rule = readonly [needles: readonly string[], title: TextKey, tip: TextKey];

// Tried in order; the first rule with any of its substrings in the lower-cased text wins.
const RULES: readonly Rule[] = [
  // The store's file was found damaged; the next start sets it aside.
  [["store_broken"], "err_store_broken_title", "err_store_broken_tip"],
  // A turn asked for while another still runs (right after a stop, one that did not end soon).
  [["turn_busy"], "err_turn_busy_title", "err_turn_busy_tip"],
  [["401", "403", "unauthorized", "noapikey"], "err_generic_title", "err_generic_tip"],
  [["hourlycap", "hourly_cap", "1 小时用量到上限"], "err_hourly_cap_title", "err_hourly_cap_tip"],
  [["429", "rate limit", "too many", "已达每日上限"], "err_rate_title", "err_rate_tip"],
  [["timeout", "timed out", "connect", "超时"], "err_timeout_title", "err_timeout_tip"],
  [["500", "502", "503", "internal", "upstream"], "err_5xx_title", "err_5xx_tip"],
  [["dns", "resolve", "getaddrinfo", "no such host"], "err_network_title", "err_network_tip"],
  [["parse failed", "parse error", "json"], "err_parse_title", "err_parse_tip"],
  [["跑满", "max_iter", "没拿到最终文字"], "err_maxiter_title", "err_maxiter_tip"],
  [
    ["agent_silent", "小木这次没说话", "对话太长累了"],
    "err_agent_silent_title",
    "err_agent_silent_tip",
  ],
  [["任务跑太久", "30 分钟没回", "60 分钟没回"], "err_taskbig_title", "err_taskbig_tip"],
  // Before the helper's other failures: retrying cannot bring back a helper that is not there.
  [["找不到 driftwing-tui"], "err_agent_missing_title", "err_agent_missing_tip"],
  [
    [
      "连不上 sidecar",
      "sidecar 可能死了",
      "dw prompt/run",
      "dw thread/create",
      "driftwing",
      "启动 driftwing",
    ],
    "err_sidecar_title",
    "err_sidecar_tip",
  ],
  [["上游 llm api 错误"], "err_upstream_title", "err_upstream_tip"],
];

/** Minutes until the hourly limit resets, as the error text gives them; 60 when it does not. */
export function resetMinutes(text: string): string {
  const named = /minutes_?until_?reset"?\s*[:=]\s*(\d+)/i.exec(text);
  if (named) return named[1]!;
  const zh = /等\s*(\d+)\s*分钟/.exec(text);
  return zh ? zh[1]! : "60";
}

export function classifyError(
  t: Translator,
  text: string,
): { title: string; tip: string; retryable?: false } {
  const low = text.toLowerCase();
  const rule = RULES.find(([needles]) => needles.some((n) => low.includes(n)));
  if (!rule) return { title: t("err_fallback_title"), tip: t("err_fallback_tip") };
  const [, title, tip] = rule;
  if (tip === "err_hourly_cap_tip") {
    return { title: t(title), tip: t(tip).replace("{minutes}", () => resetMinutes(text)) };
  }
  // Its tip says that trying again cannot help: a Retry beside it would contradict it.
  if (tip === "err_agent_missing_tip") return { title: t(title), tip: t(tip), retryable: false };
  return { title: t(title), tip: t(tip) };
}

const BUSY_NEEDLES = [
  "上游",
  "llm api",
  "deepseek",
  "zenmux",
  "upstream",
  "all_upstream",
  "chain_error",
  "502",
  "503",
];

// `errorText` writes an error value as "Variant: message"; the variant names the kind of
// failure, not its cause (every agent failure is a "Deepseek" one).
const VARIANT_PREFIX = /^(?:DbOpen|DbOp|Deepseek): /;
const AGENT_MISSING = /找不到 driftwing-tui \((.*)\)$/;

/** The detail shown to parents: never an outside provider's name, never Chinese to a reader
 * of another language. */
export function parentDetail(t: Translator, locale: Locale, text: string): string {
  const message = text.replace(VARIANT_PREFIX, "");
  const missing = AGENT_MISSING.exec(message);
  if (missing) return t("err_parent_agent_missing").replace("{places}", () => missing[1]!);
  const low = message.toLowerCase();
  if (BUSY_NEEDLES.some((n) => low.includes(n)) || (low.includes("连续") && low.includes("轮"))) {
    return t("err_parent_busy");
  }
  if (locale !== "zh-CN" && locale !== "zh-TW" && /[\u4e00-\u9fff]/.test(text)) {
    return t("err_parent_generic_detail");
  }
  return message;
}
