import { describe, expect, it } from "vitest";
import { LOCALES } from "./locale";
import { TEXTS } from "./texts";

// Han, kana, CJK symbols and the full-width forms.
const CJK = "\u2E80-\u9FFF\uF900-\uFAFF\u3000-\u303F\uFF00-\uFFEF";
const HALF_WIDTH_BESIDE_CJK = new RegExp(`[${CJK}][,.?!():;]|[,.?!():;][${CJK}]`);

// The agent reads this prefix in a wording fixed for all six locales, half-width marks included.
const FIXED_WORDING = new Set(["card_prompt_lang_prefix"]);

function column(locale: (typeof LOCALES)[number]): [string, string][] {
  return [...TEXTS]
    .filter(([key]) => !FIXED_WORDING.has(key))
    .map(([key, entry]) => [key, entry[locale] ?? ""]);
}

describe("typography of the written locales", () => {
  it("keeps half-width punctuation away from Chinese and Japanese characters", () => {
    // The pattern itself: a copied zh-CN habit is caught, a Latin aside is not.
    expect(HALF_WIDTH_BESIDE_CJK.test("再試一次, 好嗎?")).toBe(true);
    expect(HALF_WIDTH_BESIDE_CJK.test("傳送（Enter）· Wi-Fi, Ctrl+V")).toBe(false);
    const bad = (["zh-TW", "ja"] as const).flatMap((locale) =>
      column(locale)
        .filter(([, s]) => HALF_WIDTH_BESIDE_CJK.test(s))
        .map(([key, s]) => `${key} [${locale}]: ${s}`),
    );
    expect(bad).toEqual([]);
  });

  it("writes the seconds unit in each language's own form", () => {
    const withSeconds = [...TEXTS].filter(([, e]) => e.en?.includes("{s}"));
    expect(withSeconds.length).toBeGreaterThan(0);
    for (const [key, entry] of withSeconds) {
      for (const locale of LOCALES) {
        const keeps = (entry[locale] ?? "").includes("{s}s");
        expect(keeps, `${key} [${locale}]`).toBe(locale === "zh-CN" || locale === "en");
      }
    }
  });

  it("writes number ranges with the wave dash in Japanese and the tilde in Korean", () => {
    for (const [locale, dash] of [
      ["ja", "〜"],
      ["ko", "~"],
    ] as const) {
      for (const [key, s] of column(locale)) {
        const ranges = s.match(/\d\s*[-〜~～]\s*\d/g) ?? [];
        for (const r of ranges)
          expect(r, `${key} [${locale}]`).toMatch(new RegExp(`^\\d${dash}\\d$`));
      }
    }
  });

  it("keeps the persona's pronoun out of the Japanese child-voice briefs", () => {
    const briefs = column("ja").filter(([key]) => key.startsWith("card_prompt_"));
    expect(briefs.length).toBeGreaterThan(1);
    for (const [key, s] of briefs) expect(s, key).not.toContain("ぼく");
  });

  it("marks phrase boundaries only in the Japanese texts of the welcome, where lines may break", () => {
    // The welcome's texts wrap in Japanese only at these marks (stage.css).
    const welcome = /^(stage_welcome_(title|title_again|sub)|card_[a-z]+_(title|sub))$/;
    const MARK = "\u200b";
    const marked: string[] = [];
    for (const [key, entry] of TEXTS) {
      for (const locale of LOCALES) {
        const s = entry[locale] ?? "";
        if (!s.includes(MARK)) continue;
        marked.push(`${key} [${locale}]`);
        expect(locale === "ja" && welcome.test(key), `${key} [${locale}]`).toBe(true);
        // A mark stands between two phrases: not at an end, not doubled, not beside a space.
        expect(s, key).not.toMatch(new RegExp(`^${MARK}|${MARK}$|${MARK}[\\s${MARK}]|\\s${MARK}`));
      }
    }
    expect(marked.length).toBeGreaterThan(0);
    // A Japanese welcome text that has no break of its own cannot wrap without one.
    for (const [key, entry] of TEXTS) {
      const s = entry.ja ?? "";
      if (welcome.test(key) && [...s].length > 6 && !/[\s、。！？\u200b]/u.test(s))
        expect.fail(`${key} [ja] has nowhere to break: ${s}`);
    }
  });
});
