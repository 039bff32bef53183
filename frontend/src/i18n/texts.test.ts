import { describe, expect, it } from "vitest";
import { LOCALES, type Locale } from "./locale";
import { SUPPORT_ADDRESS } from "./support";
import { MAIN_TEXTS, TEXTS } from "./texts";
import { THAI_TEXTS } from "./texts.th";
import { makeTranslator } from "./translate";

// Every key the interface uses, grouped as the interface shows them.
const EXPECTED_KEYS = [
  // title bar
  "app_name",
  "app_subtitle",
  "win_minimize",
  "win_maximize",
  "win_close",
  // chat pane
  "msg_kibo",
  "msg_you",
  "msg_done",
  "kibo_first_greeting",
  "history_loading",
  "history_scroll_for_more",
  "history_all_loaded",
  "busy_typing",
  "busy_chars_written",
  "input_placeholder",
  "input_placeholder_attach",
  "attach_pick",
  "attach_aria",
  "attach_remove_aria",
  "send_busy_title",
  "send_title",
  "send_aria",
  "ref_picker_title",
  "resize_handle_title",
  "chat_expand_title",
  "chat_collapse_title",
  "alert_not_image_title",
  "alert_not_image_body",
  "alert_image_too_big_title",
  "alert_image_too_big_body",
  "alert_image_fail_title",
  "image_fail_tip",
  "alert_memory_fail_title",
  "alert_memory_fail_body",
  // notices of an ask
  "msg_done_look_right",
  "msg_no_output",
  "msg_partial_salvaged",
  // stage, welcome and busy view
  "stage_welcome_title",
  "stage_welcome_sub",
  "stage_welcome_title_again",
  "cards_section_instant",
  "cards_section_llm",
  "new_project_btn",
  "new_project_title",
  "new_project_welcome",
  "busy_making_it",
  "busy_seconds_info",
  "busy_stop_btn",
  "busy_stop_title",
  "busy_stop_keep_title",
  "busy_progress_label",
  "busy_progress_steps",
  "busy_thinking_next",
  "busy_warming_up",
  "busy_thinking_aria",
  // welcome cards
  "card_multiply_title",
  "card_multiply_sub",
  "card_mathblitz_title",
  "card_mathblitz_sub",
  "card_memflip_title",
  "card_memflip_sub",
  "card_reading_title",
  "card_reading_sub",
  "card_vocabmatch_title",
  "card_vocabmatch_sub",
  "card_recite_title",
  "card_recite_sub",
  "card_quizbattle_title",
  "card_quizbattle_sub",
  "card_dictation_title",
  "card_dictation_sub",
  "card_wordproblem_title",
  "card_wordproblem_sub",
  "card_spell_title",
  "card_spell_sub",
  // card prompts and instant games
  "card_prompt_lang_prefix",
  "card_prompt_vocabmatch",
  "card_prompt_recite",
  "card_prompt_quizbattle",
  "card_prompt_dictation",
  "card_prompt_wordproblem",
  "card_prompt_spell",
  "instant_fail_title",
  "instant_fail_tip",
  // agent activity verbs
  "tool_writing",
  "tool_editing",
  "tool_reading",
  "tool_listing_dir",
  "tool_listing_works",
  "tool_running",
  "tool_finding",
  "tool_web_fetch",
  "tool_web_search",
  "tool_image_ocr",
  "tool_subagent",
  "tool_todo",
  "tool_git",
  "tool_default",
  // works gallery
  "gallery_empty_btn",
  "gallery_btn_label",
  "gallery_btn_title_empty",
  "gallery_btn_title_full",
  "gallery_modal_title",
  "gallery_clear_all",
  "gallery_clear_all_title",
  "gallery_close",
  "gallery_empty_msg",
  "gallery_delete_title",
  "gallery_delete_aria",
  "gallery_rename_title",
  "gallery_rename_aria",
  "gallery_rename_prompt",
  "gallery_rename_save",
  "gallery_rename_cancel",
  "gallery_rename_fail",
  "confirm_switch_work_title",
  "confirm_switch_work_body",
  "confirm_switch_work_ok",
  "confirm_switch_work_cancel",
  "confirm_clear_all_title",
  "confirm_clear_all_body",
  "confirm_clear_all_ok",
  "confirm_clear_all_cancel",
  "confirm_clear_all2_title",
  "confirm_clear_all2_body",
  "confirm_clear_all2_ok",
  "confirm_clear_all2_cancel",
  "confirm_delete_one_title",
  "confirm_delete_one_body",
  "confirm_delete_one_ok",
  "confirm_delete_one_cancel",
  "alert_cleared_title",
  "alert_cleared_body",
  "alert_clear_fail_title",
  "clear_fail_tip",
  "alert_delete_fail_title",
  "delete_fail_tip",
  // time labels
  "time_just_now",
  "time_minutes_ago",
  "time_hours_ago",
  "time_days_ago",
  // error cards
  "err_parent_label",
  "btn_dismiss",
  "btn_retry",
  "btn_copy",
  "alert_copied_title",
  "alert_copy_fail_title",
  "alert_copy_fail_body",
  "err_generic_title",
  "err_generic_tip",
  "err_hourly_cap_title",
  "err_hourly_cap_tip",
  "err_rate_title",
  "err_rate_tip",
  "err_timeout_title",
  "err_timeout_tip",
  "err_5xx_title",
  "err_5xx_tip",
  "err_network_title",
  "err_network_tip",
  "err_parse_title",
  "err_parse_tip",
  "err_maxiter_title",
  "err_maxiter_tip",
  "err_agent_silent_title",
  "err_agent_silent_tip",
  "err_taskbig_title",
  "err_taskbig_tip",
  "err_sidecar_title",
  "err_sidecar_tip",
  "err_upstream_title",
  "err_upstream_tip",
  "err_fallback_title",
  "err_fallback_tip",
  "err_parent_busy",
  "err_parent_generic_detail",
  // dialogs, closing and the dream notice
  "btn_cancel",
  "btn_ok",
  "btn_got_it",
  "close_confirm_title",
  "close_confirm_body",
  "close_confirm_ok",
  "close_confirm_cancel",
  "dream_done",
];

const PLACEHOLDERS: Record<string, string[]> = {
  busy_chars_written: ["n"],
  alert_cleared_body: ["n"],
  confirm_clear_all_title: ["n"],
  time_minutes_ago: ["n"],
  time_hours_ago: ["n"],
  time_days_ago: ["n"],
  busy_progress_steps: ["n", "s"],
  gallery_btn_label: ["n"],
  gallery_modal_title: ["n"],
  busy_progress_label: ["s"],
  confirm_delete_one_title: ["title"],
  err_hourly_cap_tip: ["minutes"],
  dream_done: ["pinned", "removed"],
};

const PERSONA: Record<Locale, string> = {
  "zh-CN": "小木",
  "zh-TW": "小木",
  en: "Kibo",
  ko: "키보",
  ja: "キボ",
  th: "คิโบ",
};

function text(key: string, locale: Locale): string {
  return TEXTS.get(key)?.[locale] ?? "";
}

function placeholderNames(s: string): string[] {
  return [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]!).sort();
}

describe("text table", () => {
  it("holds exactly the interface's keys", () => {
    expect(EXPECTED_KEYS).toHaveLength(184);
    expect(new Set(EXPECTED_KEYS).size).toBe(184);
    expect([...TEXTS.keys()].sort()).toEqual([...EXPECTED_KEYS].sort());
  });

  it("keeps the Thai table key for key with the main table", () => {
    expect(Object.keys(THAI_TEXTS)).toEqual(Object.keys(MAIN_TEXTS));
  });

  it("has a non-empty single-line text in every locale", () => {
    const bad: string[] = [];
    for (const key of EXPECTED_KEYS) {
      for (const locale of LOCALES) {
        const s = TEXTS.get(key)?.[locale];
        if (!s || !s.trim() || /[\r\n\u2028\u2029]/.test(s)) bad.push(`${key} [${locale}]`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("uses the same placeholders, once each, in every locale and nowhere else", () => {
    for (const key of EXPECTED_KEYS) {
      const expected = PLACEHOLDERS[key] ?? [];
      for (const locale of LOCALES) {
        expect(placeholderNames(text(key, locale)), `${key} [${locale}]`).toEqual(expected);
      }
    }
  });

  it("names each locale's persona and never another locale's", () => {
    const names = new Set(Object.values(PERSONA));
    for (const key of EXPECTED_KEYS) {
      for (const locale of LOCALES) {
        const s = text(key, locale);
        for (const other of names) {
          if (other !== PERSONA[locale]) {
            expect(s.includes(other), `${key} [${locale}] names ${other}`).toBe(false);
          }
        }
      }
      // The translations name the persona wherever the English text does.
      if (text(key, "en").includes("Kibo")) {
        for (const locale of ["ko", "ja", "th"] as const) {
          expect(text(key, locale), `${key} [${locale}]`).toContain(PERSONA[locale]);
        }
      }
      if (text(key, "zh-CN").includes("小木")) {
        expect(text(key, "zh-TW"), `${key} [zh-TW]`).toContain("小木");
      }
    }
    for (const locale of LOCALES) {
      expect(text("msg_kibo", locale)).toBe(PERSONA[locale]);
      expect(text("app_name", locale)).toBe("Pebblix Zuva");
    }
  });

  it("names the Linux works folder, never a drive letter", () => {
    for (const key of EXPECTED_KEYS) {
      for (const locale of LOCALES) expect(text(key, locale)).not.toMatch(/[A-Z]:\\/);
    }
    for (const locale of LOCALES)
      expect(text("confirm_clear_all_body", locale)).toContain("~/Pebblix");
  });

  it("points both parent-facing details to the support site", () => {
    for (const locale of LOCALES) {
      expect(text("err_parent_busy", locale)).toContain(SUPPORT_ADDRESS);
      expect(text("err_parent_generic_detail", locale)).toContain(SUPPORT_ADDRESS);
    }
  });

  it("greets with the games that the locale offers", () => {
    const hasNumber = (s: string, n: number) => new RegExp(`(^|\\D)${n}(\\D|$)`).test(s);
    for (const locale of LOCALES) {
      const greeting = text("kibo_first_greeting", locale);
      const chinese = locale.startsWith("zh");
      expect(hasNumber(greeting, chinese ? 10 : 9), locale).toBe(true);
      expect(hasNumber(greeting, chinese ? 4 : 3), locale).toBe(true);
      expect(hasNumber(greeting, chinese ? 9 : 10), locale).toBe(false);
      for (const card of ["multiply", "mathblitz", "memflip"]) {
        expect(greeting, `${locale} ${card}`).toContain(text(`card_${card}_title`, locale));
      }
      expect(greeting.includes(text("card_reading_title", locale)), locale).toBe(chinese);
    }
  });

  it("asks for the same numbers in every locale's card brief", () => {
    const numbers = (s: string) => [...new Set(s.match(/\d+/g) ?? [])].sort();
    for (const card of [
      "vocabmatch",
      "recite",
      "quizbattle",
      "dictation",
      "wordproblem",
      "spell",
    ]) {
      const key = `card_prompt_${card}`;
      const expected = numbers(text(key, "zh-CN"));
      expect(expected.length, key).toBeGreaterThan(0);
      for (const locale of LOCALES)
        expect(numbers(text(key, locale)), `${key} [${locale}]`).toEqual(expected);
    }
  });

  it("fills the texts that other parts of the interface quote", () => {
    const en = makeTranslator(TEXTS, "en");
    const zh = makeTranslator(TEXTS, "zh-CN");
    expect(en("gallery_btn_label", { n: 3 })).toBe("Works 3");
    expect(en("busy_chars_written")).toBe("{n} chars written");
    expect(en("busy_progress_steps", { s: "8", n: 2 })).toBe(
      "Kibo's still on it · 8s · 2 steps done",
    );
    expect(zh("busy_progress_steps", { s: "12", n: 4 })).toBe("小木还在做 · 12s · 已做 4 步");
    expect(en("confirm_delete_one_title", { title: "Space Cats" })).toBe(
      'Really delete "Space Cats"?',
    );
    expect(en("time_minutes_ago", { n: 1 })).toBe("1 min ago");
  });
});
