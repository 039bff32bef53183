import type { Translator } from "../i18n";

export interface DreamState {
  /** Text of the notice shown after a dream run. */
  dreamNotice: string | null;
}

export const dreamDefaults: DreamState = { dreamNotice: null };

const count = (v: unknown) => String(typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The notice for a dream's answer; only a run that did something has one. */
export function dreamNoticeText(t: Translator, result: unknown): string | null {
  if (!result || typeof result !== "object") return null;
  const r = result as { status?: unknown; removed?: unknown; pinned?: unknown };
  if (r.status !== "ok") return null;
  // Each placeholder once, and a function so that "$" in a count cannot act as a pattern.
  return t("dream_done")
    .replace("{removed}", () => count(r.removed))
    .replace("{pinned}", () => count(r.pinned));
}

export const showDreamNotice = (_s: DreamState, text: string): Partial<DreamState> => ({
  dreamNotice: text,
});

export const clearDreamNotice = (): Partial<DreamState> => ({ dreamNotice: null });
