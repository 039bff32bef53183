import { describe, expect, it } from "vitest";
import { LOCALES, type Locale } from "./locale";
import { SUPPORT_ADDRESS } from "./support";
import { MAIN_TEXTS, TEXTS } from "./texts";
import { THAI_TEXTS } from "./texts.th";
import { makeTranslator } from "./translate";

const KEYS = Object.keys(MAIN_TEXTS);

// The page's own code, without tests and the tables themselves.
const SOURCES = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.*", "!../test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

/** Keys that code hands to a translator: `t("key")`, `getT()("key")`. */
function keysNamedInCode(): Map<string, string> {
  const found = new Map<string, string>();
  for (const [file, source] of Object.entries(SOURCES)) {
    for (const m of source.matchAll(/\b(?:t|getT\(\))\(\s*["'`]([A-Za-z0-9_]+)["'`]/g)) {
      found.set(m[1]!, file);
    }
  }
  return found;
}

// The interface was laid down with 184 keys; every key added since is named here, beside the
// card it serves, so that the table grows only on purpose.
const ADDED_KEYS = [
  "err_work_stuck", // a work that froze the page was stopped
  "err_work_stuck_tip",
  "err_work_stuck_turn_tip", // the same, with the lost turn's message back in the input
  "err_parent_stuck_no_folder",
  "err_work_dialogs_off_title", // the child stopped a work's pop-ups; it runs on
  "err_work_dialogs_off_tip",
  "err_turn_busy_title", // a turn asked for while another runs
  "err_turn_busy_tip",
  "err_agent_missing_title", // no coding agent installed
  "err_agent_missing_tip",
  "err_parent_agent_missing",
  "err_store_broken_title", // a damaged state.db set aside at start-up
  "err_store_broken_tip",
  "err_page_recovered_title", // the page loaded again while a turn ran, nothing on the stage
  "err_page_recovered_tip",
  "err_parent_page_recovered",
  "err_parent_store_kept_here", // the parents' line before a kept file or a work's folder
  "err_parent_work_folder",
  "lang_menu_aria", // the title bar's language menu, for a screen reader
  "stage_work_unshowable", // a work whose folder cannot be shown at all
  "busy_progress_one_step", // the pill after one step, in the singular where a language has one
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
  busy_progress_one_step: ["s"],
  confirm_delete_one_title: ["title"],
  err_hourly_cap_tip: ["minutes"],
  err_parent_agent_missing: ["places"],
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
  it("holds every key the page's code names", () => {
    const named = keysNamedInCode();
    // The scan sees the title bar's keys, or it would pass on nothing.
    expect(named.get("win_close")).toMatch(/TitleBar\.tsx$/);
    const missing = [...named].filter(([key]) => !TEXTS.has(key));
    expect(missing).toEqual([]);
  });

  it("keeps the Thai table key for key with the main table", () => {
    expect(Object.keys(THAI_TEXTS)).toEqual(Object.keys(MAIN_TEXTS));
  });

  it("holds the first 184 keys and each key added since", () => {
    for (const key of ADDED_KEYS) expect(KEYS, key).toContain(key);
    expect(KEYS.length).toBe(184 + ADDED_KEYS.length);
  });

  it("has a non-empty single-line text in every locale", () => {
    const bad: string[] = [];
    for (const key of KEYS) {
      for (const locale of LOCALES) {
        const s = TEXTS.get(key)?.[locale];
        if (!s || !s.trim() || /[\r\n\u2028\u2029]/.test(s)) bad.push(`${key} [${locale}]`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("uses the same placeholders, once each, in every locale and nowhere else", () => {
    for (const key of KEYS) {
      const expected = PLACEHOLDERS[key] ?? [];
      for (const locale of LOCALES) {
        expect(placeholderNames(text(key, locale)), `${key} [${locale}]`).toEqual(expected);
      }
    }
  });

  it("names each locale's persona and never another locale's", () => {
    const names = new Set(Object.values(PERSONA));
    for (const key of KEYS) {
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
    for (const key of KEYS) {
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
      // As the card reads, without the marks of where its line may break.
      const title = (card: string) => text(`card_${card}_title`, locale).replaceAll("\u200b", "");
      for (const card of ["multiply", "mathblitz", "memflip"]) {
        expect(greeting, `${locale} ${card}`).toContain(title(card));
      }
      expect(greeting.includes(title("reading")), locale).toBe(chinese);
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
    expect(en("busy_progress_one_step", { s: "8" })).toBe("Kibo's still on it · 8s · 1 step done");
    expect(en("confirm_delete_one_title", { title: "Space Cats" })).toBe(
      'Really delete "Space Cats"?',
    );
    expect(en("time_minutes_ago", { n: 1 })).toBe("1 min ago");
  });

  it("says one step as the pill says any other number, but for English's singular", () => {
    for (const locale of LOCALES) {
      const t = makeTranslator(TEXTS, locale);
      const one = t("busy_progress_one_step", { s: 5 });
      expect(one === t("busy_progress_steps", { s: 5, n: 1 }), locale).toBe(locale !== "en");
      expect(one, locale).toContain("1");
    }
  });

  it("asks for the page's language in the fixed wording in every locale", () => {
    const fixed: Record<Locale, string> = {
      "zh-CN": "请把页面上所有可见文字用简体中文书写. 以下是设计指示:",
      "zh-TW": "請把頁面上所有可見文字用繁體中文撰寫. 以下是設計指示:",
      en: "All visible text on the page MUST be in English. Below are the design instructions:",
      ko: "페이지에 보이는 모든 텍스트는 한국어로 작성하세요. 아래는 설계 지시입니다:",
      ja: "ページ上のすべての可視テキストは日本語で書いてください。以下は設計指示です:",
      th: "ข้อความทั้งหมดที่มองเห็นบนหน้าต้องเป็นภาษาไทย ด้านล่างนี้คือคำแนะนำการออกแบบ:",
    };
    for (const locale of LOCALES)
      expect(makeTranslator(TEXTS, locale)("card_prompt_lang_prefix"), locale).toBe(fixed[locale]);
  });

  it("joins the Japanese status pill with the code's own separator", () => {
    const ja = makeTranslator(TEXTS, "ja");
    expect(ja("busy_progress_steps", { s: "12", n: 3 })).toBe(
      "キボがまだ作業中 · 12秒 · 3ステップ完了",
    );
    for (const key of [
      "busy_progress_label",
      "busy_progress_steps",
      "busy_thinking_next",
      "busy_warming_up",
    ])
      expect(ja(key), key).not.toContain("・");
  });
});
