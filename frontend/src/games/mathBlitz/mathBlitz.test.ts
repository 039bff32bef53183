import { describe, expect, it } from "vitest";
import { RecordingStorage, loadGame, seeded, type LoadedGame } from "../../test/gamePage";
import { MATH_BLITZ_TEXTS, mathBlitzPage } from "./mathBlitzPage";

const en = MATH_BLITZ_TEXTS.en;
const KEY = "pebblix-mathblitz-v1";

function parse(g: LoadedGame): { a: number; op: string; b: number; answer: number } {
  const m = /^(\d+) ([-+×÷]) (\d+) =$/.exec(g.$("#question").textContent ?? "");
  if (!m) throw new Error(`not a question: ${g.$("#question").textContent}`);
  const a = Number(m[1]);
  const b = Number(m[3]);
  const op = m[2]!;
  const answer = op === "+" ? a + b : op === "-" ? a - b : op === "×" ? a * b : a / b;
  return { a, op, b, answer };
}

const input = (g: LoadedGame) => (g.$("#input") as HTMLInputElement).value;
const shown = (g: LoadedGame, id: string) => !g.$(`#${id}`).classList.contains("hidden");

function pressKeys(g: LoadedGame, keys: string) {
  for (const k of keys) g.click(`#keypad > button.key[data-key="${k}"]`);
}

function solve(g: LoadedGame) {
  pressKeys(g, String(parse(g).answer));
  g.click('#keypad > button.key[data-key="ok"]');
}

function startGame(g: LoadedGame, diff = 0) {
  g.click(`button.diff[data-diff="${diff}"]`);
  g.click("#start");
}

describe("math blitz", { timeout: 30_000 }, () => {
  it("asks each difficulty's sums within their ranges, whole divisions and zero answers included", () => {
    const seen = [new Set<string>(), new Set<string>(), new Set<string>()];
    for (const diff of [0, 1, 2]) {
      const g = loadGame(mathBlitzPage("en"), { random: seeded(diff + 5) });
      startGame(g, diff);
      let zeroCounted = false;
      for (let i = 0; i < 150; i++) {
        const { a, op, b, answer } = parse(g);
        seen[diff]!.add(op);
        const max = [20, 50, 99][diff]!;
        if (op === "+") expect([a, b].every((x) => x >= 2 && x <= max)).toBe(true);
        if (op === "-") expect(a >= 5 && a <= max && b >= 1 && b <= a).toBe(true);
        if (op === "×")
          expect([a, b].every((x) => x >= 2 && x <= (diff === 1 ? 9 : 12))).toBe(true);
        if (op === "÷") {
          expect(Number.isInteger(answer)).toBe(true);
          expect(b >= 2 && b <= 9 && answer >= 2 && answer <= 9).toBe(true);
        }
        const before = g.$("#stat-score").textContent;
        solve(g);
        expect(Number(g.$("#stat-score").textContent)).toBe(Number(before) + 1);
        if (answer === 0) zeroCounted = true;
      }
      if (diff === 0) expect(zeroCounted).toBe(true);
      expect(g.errors).toEqual([]);
    }
    expect([...seen[0]!].sort()).toEqual(["+", "-"]);
    expect([...seen[1]!].sort()).toEqual(["+", "-", "×"]);
    expect([...seen[2]!].sort()).toEqual(["+", "-", "×", "÷"]);
  });

  it("types at most five digits, erases, ignores an empty submit and shakes on a wrong answer", () => {
    const g = loadGame(mathBlitzPage("en"));
    startGame(g);
    const q = g.$("#question").textContent;
    g.click('#keypad > button.key[data-key="ok"]');
    expect([g.$("#stat-score").textContent, g.$("#question").textContent]).toEqual(["0", q]);
    pressKeys(g, "123456");
    expect(input(g)).toBe("12345");
    g.click('#keypad > button.key[data-key="back"]');
    g.key("Backspace");
    expect(input(g)).toBe("123");
    // No sum of easy reaches 123.
    g.key("Enter");
    expect(input(g)).toBe("");
    expect(g.$("#input").classList.contains("shake")).toBe(true);
    expect([g.$("#stat-score").textContent, g.$("#question").textContent]).toEqual(["0", q]);
  });

  it("takes the keyboard only while a run is on, and never lets a keypad key keep the focus", () => {
    const g = loadGame(mathBlitzPage("en"));
    for (const k of ["5", "Enter", "Backspace"]) expect(g.key(k).defaultPrevented).toBe(false);
    startGame(g);
    const keys = g.$$("#keypad > button.key");
    expect(keys.map((k) => k.getAttribute("data-key"))).toEqual([
      "1",
      "2",
      "3",
      "4",
      "5",
      "6",
      "7",
      "8",
      "9",
      "back",
      "0",
      "ok",
    ]);
    for (const k of keys) {
      expect(k.tabIndex).toBe(-1);
      const down = new g.window.MouseEvent("mousedown", { bubbles: true, cancelable: true });
      k.dispatchEvent(down);
      expect(down.defaultPrevented).toBe(true);
    }
    const answer = String(parse(g).answer);
    for (const d of answer) expect(g.key(d).defaultPrevented).toBe(true);
    expect(g.key("Enter").defaultPrevented).toBe(true);
    expect([g.$("#stat-score").textContent, input(g)]).toEqual(["1", ""]);
    expect(g.key("a").defaultPrevented).toBe(false);

    g.clock.tick(60_000);
    expect(shown(g, "result")).toBe(true);
    const count = g.$("#result-count").textContent;
    g.key("7");
    g.key("Enter");
    expect(g.$("#result-count").textContent).toBe(count);
  });

  it("ends after sixty ticks and stores only a best that beats the old one", () => {
    const storage = new RecordingStorage({ [KEY]: "2" });
    const g = loadGame(mathBlitzPage("en"), { storage });
    startGame(g, 1);
    expect(g.$("#stat-best").textContent).toBe("2");
    solve(g);
    solve(g);
    g.clock.tick(59_000);
    expect([shown(g, "game"), g.$("#stat-time").textContent]).toEqual([true, "1"]);
    expect(g.$("#timebar").style.width).toMatch(/^1\.66/);
    g.clock.tick(1000);
    expect([shown(g, "game"), shown(g, "result")]).toEqual([false, true]);
    expect(g.$("#result-msg").textContent).toBe(en.result);
    expect(g.$("#result-count").textContent).toBe(`${en.solved}: 2`);
    expect(storage.writes).toEqual([]);
    expect(g.clock.pending()).toBe(0);

    g.click("#again");
    expect(g.$("button.diff.on").getAttribute("data-diff")).toBe("1");
    expect(["×", "+", "-"]).toContain(parse(g).op);
    expect([g.$("#stat-score").textContent, g.$("#stat-time").textContent]).toEqual(["0", "60"]);
    for (let i = 0; i < 3; i++) solve(g);
    g.clock.tick(60_000);
    expect(g.$("#result-msg").textContent).toBe(en.newBest);
    expect(storage.writes).toEqual([[KEY, "3"]]);
    expect(g.$$(".burst")).toHaveLength(48);
  });
});
