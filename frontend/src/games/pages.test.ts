import { afterEach, describe, expect, it, vi } from "vitest";
import { LOCALES } from "../i18n";
import { TEXTS } from "../i18n/texts";
import { GAME_TEMPLATES } from "./pages";
import { GAME_LOCALES, escapeHtml, pickTexts, scriptLiteral, type GameTexts } from "./kit";

const GAMES = Object.entries(GAME_TEMPLATES);
const CASES = GAMES.flatMap(([name, game]) =>
  LOCALES.map((locale) => [name, locale, game] as const),
);
const EMOJI = /\p{Extended_Pictographic}/gu;
const PAGE_LANG = { "zh-CN": "zh", "zh-TW": "zh-Hant", en: "en", ja: "ja", ko: "ko", th: "th" };

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

afterEach(() => vi.restoreAllMocks());

describe("game pages", { timeout: 30_000 }, () => {
  it.each(CASES)("%s in %s is one complete page that loads nothing", (_, locale, game) => {
    const html = game.page(locale);
    const texts = pickTexts(game.texts as GameTexts<string>, locale, game.fallback);
    expect(html.startsWith("<!DOCTYPE html>\n<html lang=")).toBe(true);
    const doc = parse(html);
    expect(doc.documentElement.lang).toBe(PAGE_LANG[locale]);
    expect(doc.querySelector("meta[charset]")!.getAttribute("charset")).toBe("utf-8");
    expect(doc.querySelector('meta[name="viewport"]')!.getAttribute("content")).toBe(
      "width=device-width,initial-scale=1",
    );
    expect(doc.title).toBe(texts.title);
    expect(doc.querySelectorAll("style")).toHaveLength(1);
    const scripts = doc.querySelectorAll("script");
    expect(scripts).toHaveLength(1);
    expect(doc.body.lastElementChild).toBe(scripts[0]);
    for (const text of Object.values(texts))
      expect(html).toContain(scriptLiteral(text).slice(1, -1));

    // Nothing outside the page: no reference, no network, no code from text.
    expect(html).not.toMatch(/\b(src|href|srcset|action|formaction|poster)\s*=/i);
    expect(html.replace(/url\(#[\w-]+\)/g, "")).not.toMatch(/url\(/i);
    expect(html).not.toMatch(/@import|https?:|["'(=]\s*\/\//i);
    for (const face of html.match(/@font-face\{[^}]*\}/g) ?? [])
      expect(face).toMatch(
        /^@font-face\{font-family:"[^"]+";src:local\("[^"]+"\);unicode-range:[^;]+\}$/,
      );
    expect(html).not.toMatch(
      /\b(fetch|XMLHttpRequest|WebSocket|EventSource|sendBeacon|Worker|importScripts|eval)\b|new Function|import\(/,
    );
    expect(html).not.toMatch(/set(Timeout|Interval)\(\s*["'`]/);
  });

  it.each(GAMES)("%s builds the same page every time, without randomness or a clock", (_, game) => {
    vi.spyOn(Math, "random").mockImplementation(() => {
      throw new Error("random at build time");
    });
    vi.spyOn(Date, "now").mockImplementation(() => {
      throw new Error("clock at build time");
    });
    for (const locale of LOCALES) expect(game.page(locale)).toBe(game.page(locale));
  });

  it.each(GAMES)("%s has every text in all five columns, with the emoji of zh-CN", (_, game) => {
    const keys = Object.keys(game.texts["zh-CN"]);
    for (const locale of GAME_LOCALES) {
      expect(Object.keys(game.texts[locale]).sort(), locale).toEqual([...keys].sort());
      for (const key of keys) {
        const s = (game.texts[locale] as Record<string, string>)[key]!;
        expect(s.trim(), `${key} [${locale}]`).not.toBe("");
        const emoji = (game.texts["zh-CN"] as Record<string, string>)[key]!.match(EMOJI) ?? [];
        for (const e of emoji) expect(s, `${key} [${locale}]`).toContain(e);
      }
    }
  });

  it.each(GAMES)("%s writes zh-TW and ja with their own punctuation", (_, game) => {
    const cjk = "\u2E80-\u9FFF\uF900-\uFAFF\u3000-\u303F\uFF00-\uFFEF";
    const halfWidth = new RegExp(`[${cjk}][,.?!():;]|[,.?!():;][${cjk}]`);
    for (const locale of ["zh-TW", "ja"] as const) {
      for (const [key, s] of Object.entries(game.texts[locale] as Record<string, string>))
        expect(halfWidth.test(s), `${key} [${locale}]: ${s}`).toBe(false);
    }
  });

  it("opens each game under the title its card shows", () => {
    // The greeting names the cards too (texts.test.ts): a title renamed in one place only would
    // send a child to a card that the game then calls otherwise.
    for (const [name, game] of GAMES) {
      for (const locale of GAME_LOCALES) {
        // As the card reads, without the marks of where its line may break.
        const card = TEXTS.get(`card_${name}_title`)?.[locale]?.replaceAll("\u200b", "");
        expect(game.texts[locale].title, `${name} [${locale}]`).toBe(card);
      }
    }
  });

  it("writes Thai pages in English with the Thai language tag; the reader keeps Chinese", () => {
    for (const [name, game] of GAMES) {
      const doc = parse(game.page("th"));
      expect(doc.documentElement.lang).toBe("th");
      const expected = name === "reading" ? game.texts["zh-CN"].title : game.texts.en.title;
      expect(doc.title, name).toBe(expected);
    }
  });

  it("escapes texts for the markup and the script alike", () => {
    expect(escapeHtml(`<b a="1">&'`)).toBe("&lt;b a=&quot;1&quot;&gt;&amp;&#39;");
    const literal = scriptLiteral(["</script><!--", "\u2028"]);
    expect(literal).not.toMatch(/</);
    expect(JSON.parse(literal)).toEqual(["</script><!--", "\u2028"]);
  });
});
