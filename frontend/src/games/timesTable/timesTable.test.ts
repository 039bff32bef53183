import { describe, expect, it } from "vitest";
import type { Locale } from "../../i18n";
import { RecordingStorage, loadGame, scripted, seeded, type LoadedGame } from "../../test/gamePage";
import { TIMES_TABLE_TEXTS, timesTablePage } from "./timesTablePage";

const en = TIMES_TABLE_TEXTS.en;
const KEY = "pebblix-multiply-v1";

function question(g: LoadedGame): [number, number] {
  const m = /^(\d+) × (\d+) = \?$/.exec(g.$("#question").textContent ?? "");
  if (!m) throw new Error(`not a question: ${g.$("#question").textContent}`);
  return [Number(m[1]), Number(m[2])];
}

function options(g: LoadedGame): HTMLElement[] {
  return g.$$("#options > button.opt");
}

function stat(g: LoadedGame, name: string): string {
  return g.$(`#stat-${name}`).textContent ?? "";
}

/** Picks the right (or a wrong) option and lets the 850 ms pass. */
function answer(g: LoadedGame, right = true) {
  const [a, b] = question(g);
  const btn = options(g).find((o) => (Number(o.textContent) === a * b) === right)!;
  g.click(btn);
  g.clock.tick(850);
}

describe("times table", { timeout: 30_000 }, () => {
  it("gives 1 × 1 three distinct wrong options from 2 to 7", () => {
    for (let seed = 1; seed <= 4; seed++) {
      // 0 picks the level's first table (1), then b = 1.
      const g = loadGame(timesTablePage("en"), { random: scripted([0, 0], seed) });
      expect(question(g)).toEqual([1, 1]);
      const values = options(g).map((o) => Number(o.textContent));
      expect(new Set(values).size).toBe(4);
      expect(values).toContain(1);
      for (const v of values.filter((v) => v !== 1)) {
        expect(v).toBeGreaterThanOrEqual(2);
        expect(v).toBeLessThanOrEqual(7);
      }
    }
  });

  it("scores the streak, stores the best as it grows and ends a perfect run at 1,170", () => {
    const storage = new RecordingStorage();
    const g = loadGame(timesTablePage("en"), { storage });
    for (let i = 1; i <= 4; i++) answer(g);
    expect(stat(g, "score")).toBe(String(10 + 12 + 14 + 16));
    expect(g.$("#msg").textContent).toBe("🔥 4");
    for (let i = 5; i <= 30; i++) answer(g);
    expect(g.$("#play").classList.contains("hidden")).toBe(true);
    expect(g.$("#end").classList.contains("hidden")).toBe(false);
    expect(g.$("#end-msg").textContent).toBe(`${en.win} ${en.score} 1170`);
    const bests = storage.writes.filter(([k]) => k === KEY).map(([, v]) => Number(v));
    expect(bests).toHaveLength(30);
    expect(bests.at(-1)).toBe(1170);
    expect([...bests].sort((x, y) => x - y)).toEqual(bests);

    g.click("#again");
    expect(g.$("#end").classList.contains("hidden")).toBe(true);
    expect([stat(g, "level"), stat(g, "score"), stat(g, "streak"), stat(g, "best")]).toEqual([
      "1",
      "0",
      "0",
      "1170",
    ]);
    expect(g.errors).toEqual([]);
  });

  it("claims a perfect run only without a mistake, and a new run starts clean", () => {
    const g = loadGame(timesTablePage("en"));
    answer(g, false);
    for (let i = 2; i <= 30; i++) answer(g);
    expect(g.$("#end-msg").textContent).toMatch(new RegExp(`^${en.done} ${en.score} \\d+$`));
    expect(en.done).not.toBe(en.win);
    g.click("#again");
    for (let i = 1; i <= 30; i++) answer(g);
    expect(g.$("#end-msg").textContent).toBe(`${en.win} ${en.score} 1170`);
    expect(g.errors).toEqual([]);
  });

  it("keeps the score on a wrong pick, greens the answer and asks the pair again, in any level", () => {
    const g = loadGame(timesTablePage("en"));
    answer(g);
    const score = stat(g, "score");
    const [a, b] = question(g);
    const right = options(g).find((o) => Number(o.textContent) === a * b)!;
    const wrong = options(g).find((o) => o !== right)!;
    g.click(wrong);
    expect([stat(g, "score"), stat(g, "streak")]).toEqual([score, "0"]);
    expect(wrong.classList.contains("wrong")).toBe(true);
    expect(right.classList.contains("right")).toBe(true);
    expect(g.$("#msg").textContent).toBe(`${en.was} ${a} × ${b} = ${a * b}`);
    g.click(right);
    expect(stat(g, "score")).toBe(score);

    // The table of 1 belongs to level 1 only: answered wrongly there, it comes back later.
    const g2 = loadGame(timesTablePage("en"), { random: scripted([0], 11) });
    const missed = new Set<number>();
    let cameBack = false;
    for (let i = 0; i < 29 && !cameBack; i++) {
      const [x, y] = question(g2);
      const level = Number(stat(g2, "level"));
      if (x === 1 && level > 1) {
        expect(missed.has(y)).toBe(true);
        cameBack = true;
      } else if (x === 1) {
        missed.add(y);
        answer(g2, false);
      } else answer(g2);
    }
    expect(missed.size).toBeGreaterThan(0);
    expect(cameBack).toBe(true);
  });

  it("says the whole fact after a wrong pick, under its own question only", () => {
    // 0 and 0.1 draw the table of 1 and b = 2: the first question is 1 × 2.
    const rows: [Locale, string][] = [
      ["zh-CN", "正确答案是 1 × 2 = 2"],
      ["zh-TW", "正確答案是 1 × 2 = 2"],
      ["en", "Answer: 1 × 2 = 2"],
      ["ja", "答えは 1 × 2 = 2"],
      ["ko", "정답은 1 × 2 = 2"],
      ["th", "Answer: 1 × 2 = 2"],
    ];
    for (const [locale, line] of rows) {
      const g = loadGame(timesTablePage(locale), { random: scripted([0, 0.1]) });
      expect(question(g)).toEqual([1, 2]);
      g.click(options(g).find((o) => o.textContent !== "2")!);
      expect(g.$("#msg").textContent, locale).toBe(line);
      g.clock.tick(849);
      expect(g.$("#msg").textContent, locale).toBe(line);
      g.clock.tick(1);
      expect(g.$("#msg").textContent, `${locale}: under ${g.$("#question").textContent}`).toBe("");
      expect(g.errors).toEqual([]);
    }
    // A wrong sixth pick: the level-up line takes the answer's place and stays.
    const g = loadGame(timesTablePage("en"));
    for (let i = 1; i <= 5; i++) answer(g);
    answer(g, false);
    expect(stat(g, "level")).toBe("2");
    expect(g.$("#msg").textContent).toBe(en.levelUp);
  });

  it("levels up 850 ms after the sixth answer and keeps the message until the next answer", () => {
    const g = loadGame(timesTablePage("en"));
    for (let i = 1; i <= 5; i++) answer(g);
    const [a, b] = question(g);
    g.click(options(g).find((o) => Number(o.textContent) === a * b)!);
    expect(g.$("#bar").style.width).toBe("100%");
    g.clock.tick(849);
    expect(stat(g, "level")).toBe("1");
    g.clock.tick(1);
    expect(stat(g, "level")).toBe("2");
    expect(g.$("#msg").textContent).toBe(en.levelUp);
    expect(g.$("#bar").style.width).toBe("0%");
    expect(g.$$(".burst")).toHaveLength(26);
    expect(options(g).every((o) => !(o as HTMLButtonElement).disabled)).toBe(true);
    g.clock.tick(5000);
    expect(g.$("#msg").textContent).toBe(en.levelUp);
    expect(g.$$(".burst")).toHaveLength(0);
    answer(g);
    expect(g.$("#msg").textContent).not.toBe(en.levelUp);
  });

  it("never lowers a stored best", () => {
    const storage = new RecordingStorage({ [KEY]: "500" });
    const g = loadGame(timesTablePage("en"), { storage });
    expect(stat(g, "best")).toBe("500");
    for (let i = 1; i <= 8; i++) answer(g);
    expect(Number(stat(g, "score"))).toBeLessThan(500);
    expect(stat(g, "best")).toBe("500");
    expect(storage.writes.filter(([k]) => k === KEY)).toEqual([]);
  });

  it("asks each level's tables and no others", () => {
    const seen: Set<number>[] = [1, 2, 3, 4, 5].map(() => new Set());
    const g = loadGame(timesTablePage("en"), { random: seeded(7) });
    for (let run = 0; run < 15; run++) {
      for (let i = 0; i < 30; i++) {
        seen[Number(stat(g, "level")) - 1]!.add(question(g)[0]);
        answer(g);
      }
      g.click("#again");
    }
    expect(seen.map((s) => [...s].sort((x, y) => x - y))).toEqual([
      [1, 2, 3, 4, 5],
      [2, 3, 4, 5, 6],
      [4, 5, 6, 7, 8],
      [6, 7, 8, 9],
      [6, 7, 8, 9, 10, 11, 12],
    ]);
  });

  it("draws its factors from the level's tables", () => {
    for (let seed = 1; seed <= 4; seed++) {
      const g = loadGame(timesTablePage("en"), { random: seeded(seed) });
      const [a, b] = question(g);
      expect([1, 2, 3, 4, 5]).toContain(a);
      expect(b).toBeGreaterThanOrEqual(1);
      expect(b).toBeLessThanOrEqual(12);
    }
  });
});
