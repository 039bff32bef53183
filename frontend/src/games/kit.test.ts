import { describe, expect, it } from "vitest";
import { RecordingStorage, loadGame, throwingStorage, type LoadedGame } from "../test/gamePage";
import { CHARACTERS } from "./chineseReading/content";
import { EMOJI_RANGE, fontStack, gameLocale, pickTexts, type GameTexts } from "./kit";
import { GAME_TEMPLATES } from "./pages";

const text = (g: LoadedGame, sel: string) => g.$(sel).textContent ?? "";

/** One step of each game that scores, and the score it must show afterwards. */
const PLAY: Record<keyof typeof GAME_TEMPLATES, (g: LoadedGame) => [string, string]> = {
  multiply(g) {
    const [a, b] = text(g, "#question").match(/\d+/g)!.map(Number);
    g.click(g.$$("#options > button.opt").find((o) => Number(o.textContent) === a! * b!)!);
    g.clock.tick(850);
    return [text(g, "#stat-score"), "10"];
  },
  mathblitz(g) {
    g.click("#start");
    const [a, op, b] = text(g, "#question").split(" ");
    const answer = op === "+" ? Number(a) + Number(b) : Number(a) - Number(b);
    for (const d of String(answer)) g.click(`button.key[data-key="${d}"]`);
    g.key("Enter");
    g.clock.tick(60_000);
    return [text(g, "#result-count"), "Solved: 1"];
  },
  memflip(g) {
    for (let v = 1; v <= 8; v++) {
      g.click(`.cell[data-value="${v}"][data-kind="num"]`);
      g.click(`.cell[data-value="${v}"][data-kind="dots"]`);
      g.clock.tick(300);
    }
    return [text(g, "#stat-best"), "8"];
  },
  reading(g) {
    g.click("#next");
    g.click("#next");
    const shown = text(g, "#prompt");
    const h = Object.values(CHARACTERS).find((c) => c.pinyin === shown || c.emoji === shown)!;
    g.click(g.$$("button.opt").find((o) => o.textContent === h.char)!);
    return [text(g, "#stat-stars"), "1"];
  },
};

describe("game kit", { timeout: 30_000 }, () => {
  it.each(Object.entries(GAME_TEMPLATES))(
    "%s plays on with storage that fails and with a junk stored value",
    (name, game) => {
      const play = PLAY[name as keyof typeof GAME_TEMPLATES];
      for (const storage of [
        throwingStorage,
        new RecordingStorage({ [game.storageKey]: "junk{" }),
      ]) {
        const g = loadGame(game.page("en"), { storage });
        const [shown, expected] = play(g);
        expect(shown).toBe(expected);
        expect(g.errors).toEqual([]);
      }
    },
  );

  it("picks the locale's column, then English, then Chinese", () => {
    const table: GameTexts<"a" | "b" | "c"> = {
      "zh-CN": { a: "甲", b: "乙", c: "丙" },
      "zh-TW": { a: "", b: "", c: "" },
      en: { a: "A", b: "B", c: "" },
      ja: { a: "ア", b: "", c: "" },
      ko: { a: "", b: "", c: "" },
    };
    expect(pickTexts(table, "ja")).toEqual({ a: "ア", b: "B", c: "丙" });
    expect(pickTexts(table, "th")).toEqual({ a: "A", b: "B", c: "丙" });
    expect(pickTexts(table, "th", "zh-CN")).toEqual({ a: "甲", b: "乙", c: "丙" });
    expect([gameLocale("th"), gameLocale("th", "zh-CN"), gameLocale("ko")]).toEqual([
      "en",
      "zh-CN",
      "ko",
    ]);
  });
});

describe("a keyboard alone", { timeout: 30_000 }, () => {
  // Each control a child plays with, after the clicks that bring it up.
  it.each([
    ["multiply", [], "#options > *"],
    ["mathblitz", [], "#home .diffs > *, #start"],
    ["memflip", [], "#grid > *"],
    ["reading", [], "#content .tiles > *"],
    ["reading", ["#next"], "#content .line > *"],
    ["reading", ["#next", "#next"], "#content .opts > *"],
  ] as const)("%s after %j reaches %s with Tab, and shows a focus ring", (name, steps, sel) => {
    const html = GAME_TEMPLATES[name].page("en");
    const g = loadGame(html);
    for (const step of steps) g.click(step);
    const controls = g.$$(sel);
    expect(controls.length).toBeGreaterThan(1);
    for (const c of controls) {
      // A button: Tab stops on it, and Enter or Space presses it.
      expect(c.tagName).toBe("BUTTON");
      expect((c as HTMLButtonElement).tabIndex).toBe(0);
      expect((c as HTMLButtonElement).disabled).toBe(false);
    }
    expect(html).toContain("button:focus-visible{outline:");
    expect(g.errors).toEqual([]);
  });
});

describe("emoji face", () => {
  it("leads the games' font stack in every locale", () => {
    for (const locale of ["zh-CN", "zh-TW", "en", "ja", "ko", "th"] as const)
      expect(fontStack(locale).startsWith('"Pebblix Emoji", ')).toBe(true);
  });

  it("covers every emoji the games and the texts use, and no digit, Latin or CJK letter", () => {
    const ranges = EMOJI_RANGE.split(",").map((r) => {
      const [a, b] = r.trim().slice(2).split("-");
      return [parseInt(a!, 16), parseInt(b ?? a!, 16)] as const;
    });
    const inRange = (c: string) =>
      ranges.some(([a, b]) => c.codePointAt(0)! >= a && c.codePointAt(0)! <= b);
    for (const c of ["🆕", "✨", "⚠", "⏳", "🍡", "⭐", "⬆", "😵", "\u200d", "\ufe0f"])
      expect(inRange(c), c).toBe(true);
    for (const c of ["1", "A", "小", "→", "…", "▾", "가", "ก"]) expect(inRange(c), c).toBe(false);
  });
});
