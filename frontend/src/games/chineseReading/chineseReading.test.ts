import { describe, expect, it } from "vitest";
import {
  RecordingStorage,
  loadGame,
  seeded,
  throwingStorage,
  type LoadedGame,
} from "../../test/gamePage";
import { chineseReadingPage, READING_TEXTS } from "./chineseReadingPage";
import { CHARACTERS, LEVELS, SCENES } from "./content";

const zh = READING_TEXTS["zh-CN"];
const KEY = "pebblix-reading-v1";
const all = Object.values(CHARACTERS);

const text = (g: LoadedGame, sel: string) => g.$(sel).textContent ?? "";
const header = (g: LoadedGame) => [
  text(g, "#stat-level"),
  text(g, "#stat-phase"),
  text(g, "#stat-stars"),
];

/** The character the quiz is asking for, from its pinyin or its picture. */
function asked(g: LoadedGame): string {
  const shown = text(g, "#prompt");
  const hit = all.find((h) => h.pinyin === shown || (h.emoji && h.emoji === shown));
  if (!hit) throw new Error(`unknown prompt ${shown}`);
  return hit.char;
}

const options = (g: LoadedGame) => g.$$("button.opt");
const option = (g: LoadedGame, char: string) => options(g).find((o) => o.textContent === char)!;

function toQuiz(g: LoadedGame) {
  g.click("#next");
  g.click("#next");
}

function answerRight(g: LoadedGame) {
  g.click(option(g, asked(g)));
  g.clock.tick(900);
}

function clearLevel(g: LoadedGame) {
  toQuiz(g);
  for (let i = 0; i < 4; i++) answerRight(g);
}

function record(storage: RecordingStorage) {
  return JSON.parse(storage.map.get(KEY) ?? "null");
}

describe("Chinese reading content", { timeout: 30_000 }, () => {
  it("teaches 56 characters with unique keys, characters, pinyin and pictures", () => {
    const keys = LEVELS.flatMap((l) => l.chars);
    expect(keys).toHaveLength(56);
    expect(new Set(keys).size).toBe(56);
    expect(Object.keys(CHARACTERS).sort()).toEqual([...keys].sort());
    for (const field of ["char", "pinyin"] as const)
      expect(new Set(all.map((h) => h[field])).size).toBe(56);
    const emoji = all.map((h) => h.emoji).filter(Boolean);
    expect(new Set(emoji).size).toBe(emoji.length);
    const silent = all.filter((h) => !h.emoji).map((h) => h.char);
    expect(silent.join("")).toBe("只天也来去了的有出里飞开们学读字回亮");
  });

  it("tells every story with characters taught by then", () => {
    const taught = new Set<string>();
    LEVELS.forEach((l, i) => {
      l.chars.forEach((k) => taught.add(k));
      for (const line of l.story)
        for (const k of line) expect(taught.has(k), `level ${i + 1} ${k}`).toBe(true);
    });
  });

  it("draws eight scenes on the same canvas with ids of their own", () => {
    expect(SCENES).toHaveLength(8);
    const ids: string[] = [];
    for (const s of SCENES) {
      expect(s).toMatch(/^<svg viewBox="0 0 400 260"/);
      ids.push(...[...s.matchAll(/ id="([^"]+)"/g)].map((m) => m[1]!));
      for (const [, ref] of s.matchAll(/url\(#([^)]+)\)/g)) expect(s).toContain(`id="${ref}"`);
    }
    expect(new Set(ids).size).toBe(ids.length);
  });
});

describe("Chinese reading game", { timeout: 30_000 }, () => {
  it.each([
    ["nothing stored", undefined, ["1", "1/3", "0"]],
    ["two levels and 17 stars", { unlocked: 2, stars: 17 }, ["3", "1/3", "17"]],
    ["a finished climb", { unlocked: 8, stars: 32 }, ["1", "1/3", "0"]],
    ["more levels than there are", { unlocked: 9 }, ["1", "1/3", "0"]],
    ["not JSON", "{oops", ["1", "1/3", "0"]],
  ])("starts from %s", (_, stored, expected) => {
    const storage = new RecordingStorage(
      stored === undefined
        ? {}
        : { [KEY]: typeof stored === "string" ? stored : JSON.stringify(stored) },
    );
    const g = loadGame(chineseReadingPage("zh-CN"), { storage });
    expect(header(g)).toEqual(expected);
    expect(text(g, "#phase-label")).toBe(zh.learn);
    expect(g.$$(".tile")).toHaveLength(LEVELS[Number(expected[0]) - 1]!.chars.length);
  });

  it.each([
    ["unlocked -1", { unlocked: -1, stars: 3 }, 1, 3],
    ["unlocked 2.5", { unlocked: 2.5, stars: 3 }, 3, 3],
    ['unlocked "2"', { unlocked: "2", stars: 3 }, 1, 3],
    ['stars "17"', { unlocked: 1, stars: "17" }, 2, 0],
    ["null", null, 1, 0],
    ["a list", [2, 17], 1, 0],
  ])("clamps a stored record with %s to a playable level", (_, stored, level, stars) => {
    const storage = new RecordingStorage({ [KEY]: JSON.stringify(stored) });
    const g = loadGame(chineseReadingPage("zh-CN"), { storage });
    expect(header(g)).toEqual([String(level), "1/3", String(stars)]);
    toQuiz(g);
    answerRight(g);
    expect(text(g, "#stat-stars")).toBe(String(stars + 1));
    expect(record(storage).stars).toBe(stars + 1);
    expect(g.errors).toEqual([]);
  });

  it("climbs to the top with 32 stars and starts again from nothing", () => {
    const storage = new RecordingStorage();
    const g = loadGame(chineseReadingPage("zh-CN"), { storage });
    for (let level = 1; level <= 8; level++) {
      expect(header(g)[0]).toBe(String(level));
      clearLevel(g);
      expect(text(g, "#msg")).toBe(zh.levelClear);
      expect(record(storage).unlocked).toBe(level);
      if (level < 8) {
        expect(text(g, "#next")).toBe(zh.nextLevel);
        g.click("#next");
      }
    }
    expect(record(storage)).toEqual({ unlocked: 8, stars: 32 });
    g.clock.tick(999);
    expect(g.$("#end").classList.contains("hidden")).toBe(true);
    g.clock.tick(1);
    expect(g.$("#play").classList.contains("hidden")).toBe(true);
    expect(text(g, "#end")).toContain(zh.win);
    expect([g.$("#lamb").style.left, g.$("#lamb").style.bottom]).toEqual(["94%", "72px"]);
    g.click("#again");
    expect(record(storage)).toEqual({ unlocked: 0, stars: 0 });
    expect(header(g)).toEqual(["1", "1/3", "0"]);
    expect(g.errors).toEqual([]);
  });

  it("after a wrong pick, greens the answer at 450 ms and lets only it count, with its star", () => {
    const g = loadGame(chineseReadingPage("zh-CN"));
    toQuiz(g);
    const right = option(g, asked(g));
    const [wrong, other] = options(g).filter((o) => o !== right);
    g.click(wrong!);
    expect(wrong!.classList.contains("wrong")).toBe(true);
    expect(text(g, "#msg")).toBe(`${zh.wrong} — ${zh.was} ${right.textContent}`);
    g.clock.tick(449);
    expect(right.classList.contains("right")).toBe(false);
    g.clock.tick(1);
    expect([wrong!.classList.contains("wrong"), right.classList.contains("right")]).toEqual([
      false,
      true,
    ]);
    g.click(other!);
    expect(other!.classList.contains("wrong")).toBe(false);
    expect(text(g, "#stat-stars")).toBe("0");
    g.click(right);
    expect(text(g, "#stat-stars")).toBe("1");
    expect(text(g, "#msg")).toBe(`⭐ ${zh.correct}`);
    g.click(right);
    expect(text(g, "#stat-stars")).toBe("1");
  });

  it("asks level 1 from level 1, by pinyin on questions 1 and 3 and for a character without a picture", () => {
    const level1 = new Set(LEVELS[0]!.chars.map((k) => CHARACTERS[k]!.char));
    let silentLater = false;
    for (let seed = 1; seed <= 12 && !silentLater; seed++) {
      const g = loadGame(chineseReadingPage("zh-CN"), { random: seeded(seed) });
      toQuiz(g);
      for (let q = 0; q < 4; q++) {
        expect(options(g)).toHaveLength(4);
        for (const o of options(g)) expect(level1.has(o.textContent!)).toBe(true);
        const char = asked(g);
        const h = all.find((x) => x.char === char)!;
        const byPinyin = q === 0 || q === 2 || !h.emoji;
        expect(g.$("#prompt").querySelector(byPinyin ? ".py" : ".emoji")).not.toBeNull();
        if (!h.emoji && (q === 1 || q === 3)) silentLater = true;
        answerRight(g);
      }
    }
    expect(silentLater).toBe(true);
  });

  it("speaks in Chinese when the page can, and plays on silently when it cannot", () => {
    const chars = LEVELS[0]!.chars.map((k) => CHARACTERS[k]!.char);
    const g = loadGame(chineseReadingPage("en"), { speech: true });
    g.click(g.$$(".tile")[0]!);
    expect(g.$$(".tile .py")[0]!.textContent).toBe("yī");
    g.click("#speak");
    expect(g.speech!.calls).toEqual(["cancel", "speak", "cancel", "speak"]);
    expect(g.speech!.spoken.map((s) => s.text)).toEqual(["一", chars.join("，")]);
    expect(g.speech!.spoken.every((s) => s.lang === "zh-CN" && s.rate === 0.8)).toBe(true);
    g.click("#next");
    g.click("#speak");
    expect(g.speech!.spoken.at(-1)!.text).toBe(
      "一只羊。二只羊。三只羊。四只羊。五只羊。一二三四五",
    );

    for (const speech of [undefined, "throw"] as const) {
      const s = loadGame(chineseReadingPage("zh-TW"), { speech });
      s.click(s.$$(".tile")[0]!);
      s.click("#speak");
      toQuiz(s);
      answerRight(s);
      expect(text(s, "#stat-stars")).toBe("1");
      expect(s.errors).toEqual([]);
    }
  });

  it("plays on when storage fails", () => {
    const g = loadGame(chineseReadingPage("zh-CN"), { storage: throwingStorage });
    clearLevel(g);
    expect(header(g)).toEqual(["1", "3/3", "4"]);
    expect(g.errors).toEqual([]);
  });
});
