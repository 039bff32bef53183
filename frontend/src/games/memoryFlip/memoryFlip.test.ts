import { describe, expect, it } from "vitest";
import { RecordingStorage, loadGame, type LoadedGame } from "../../test/gamePage";
import { DOTS, MEMORY_FLIP_TEXTS, memoryFlipPage } from "./memoryFlipPage";

const en = MEMORY_FLIP_TEXTS.en;
const KEY = "pebblix-memflip-v1";

const cell = (g: LoadedGame, value: number, kind: "num" | "dots") =>
  g.$(`#grid > .cell[data-value="${value}"][data-kind="${kind}"]`);
const cells = (g: LoadedGame) => g.$$("#grid > .cell");
const has = (el: Element, cls: string) => el.classList.contains(cls);

function matchPair(g: LoadedGame, v: number) {
  g.click(cell(g, v, "num"));
  g.click(cell(g, v, "dots"));
  g.clock.tick(300);
}

function perfectGame(g: LoadedGame) {
  for (let v = 1; v <= 8; v++) matchPair(g, v);
}

describe("memory flip", { timeout: 30_000 }, () => {
  it("lays out sixteen face-down cards, a numeral and its dots for each of 1 to 8", () => {
    const g = loadGame(memoryFlipPage("en"));
    expect(cells(g)).toHaveLength(16);
    for (let v = 1; v <= 8; v++) {
      expect(cell(g, v, "num").querySelector(".face")!.textContent).toBe(String(v));
      const dots = [...cell(g, v, "dots").querySelectorAll(".dot")];
      expect(dots).toHaveLength(9);
      const on = dots.flatMap((d, i) => (has(d, "off") ? [] : [i]));
      expect(on).toEqual(DOTS[v - 1]);
    }
    expect(cells(g).some((c) => has(c, "flip") || has(c, "done"))).toBe(false);
    expect([g.$("#stat-moves").textContent, g.$("#stat-time").textContent]).toEqual(["0", "0s"]);
  });

  it.each`
    locale     | third
    ${"zh-CN"} | ${"第 3 张卡"}
    ${"zh-TW"} | ${"第 3 張卡"}
    ${"en"}    | ${"Card 3"}
    ${"ja"}    | ${"カード3"}
    ${"ko"}    | ${"3번 카드"}
    ${"th"}    | ${"Card 3"}
  `(
    "names a face-down card by its place in $locale, a turned one by its face too",
    ({ locale, third }) => {
      const g = loadGame(memoryFlipPage(locale));
      const names = cells(g).map((c) => c.getAttribute("aria-label"));
      expect(names[2]).toBe(third);
      expect(new Set(names).size, "a place name repeats").toBe(16);
      for (const c of cells(g))
        expect(c.querySelector(".inner")!.getAttribute("aria-hidden")).toBe("true");
      // Two at a time, so that every card is heard turned: a numeral and its dots must not sound
      // alike, and each must say its value.
      const turned: string[] = [];
      for (let v = 1; v <= 8; v++) {
        const pair = [cell(g, v, "num"), cell(g, v, "dots")];
        for (const c of pair) g.click(c);
        for (const c of pair) {
          const heard = c.getAttribute("aria-label")!;
          const place = names[cells(g).indexOf(c)]!;
          expect(heard, `${place} turned`).not.toBe(place);
          expect(heard, `${place} turned`).toContain(String(v));
          turned.push(heard);
        }
        g.clock.tick(300);
      }
      expect(new Set(turned).size, `two turned cards sound alike: ${turned}`).toBe(16);
    },
  );

  it("says a card's face while it is up and when matched, and only its place once it is down", () => {
    const g = loadGame(memoryFlipPage("en"));
    const place = (c: HTMLElement) => `Card ${cells(g).indexOf(c) + 1}`;
    const heard = (...cs: HTMLElement[]) => cs.map((c) => c.getAttribute("aria-label"));
    const [one, twoDots] = [cell(g, 1, "num"), cell(g, 2, "dots")];
    g.click(one);
    g.click(twoDots);
    expect(heard(one, twoDots)).toEqual([`${place(one)}: number 1`, `${place(twoDots)}: 2 dots`]);
    g.clock.tick(750);
    expect(heard(one, twoDots), "turned back down").toEqual([place(one), place(twoDots)]);
    const oneDot = cell(g, 1, "dots");
    g.click(oneDot);
    g.click(one);
    g.clock.tick(300);
    expect(has(one, "done")).toBe(true);
    expect(heard(oneDot, one), "matched").toEqual([
      `${place(oneDot)}: 1 dot`,
      `${place(one)}: number 1`,
    ]);
    g.click("#again");
    expect(heard(...cells(g)), "a new deck").toEqual(cells(g).map(place));
  });

  it("keeps eight moves as the best, and a second eight-move win is not new", () => {
    const storage = new RecordingStorage();
    const g = loadGame(memoryFlipPage("en"), { storage });
    expect(g.$("#stat-best").textContent).toBe("–");
    perfectGame(g);
    expect(cells(g).every((c) => has(c, "done"))).toBe(true);
    expect(g.$("#msg").textContent).toBe(en.newBest);
    expect(g.$("#stat-best").textContent).toBe("8");
    expect(storage.writes).toEqual([[KEY, "8"]]);
    expect(g.$$(".burst")).toHaveLength(52);
    g.click("#again");
    perfectGame(g);
    expect(g.$("#msg").textContent).toBe(en.win);
    expect(storage.writes).toHaveLength(1);
  });

  it("ignores the waiting card and a third card while two are on show", () => {
    const g = loadGame(memoryFlipPage("en"));
    g.click(cell(g, 1, "num"));
    g.click(cell(g, 1, "num"));
    expect(g.$("#stat-moves").textContent).toBe("0");
    g.click(cell(g, 2, "num"));
    expect(g.$("#stat-moves").textContent).toBe("1");
    g.click(cell(g, 3, "num"));
    expect(has(cell(g, 3, "num"), "flip")).toBe(false);
    g.clock.tick(749);
    expect(has(cell(g, 1, "num"), "flip")).toBe(true);
    g.clock.tick(1);
    expect([has(cell(g, 1, "num"), "flip"), has(cell(g, 2, "num"), "flip")]).toEqual([
      false,
      false,
    ]);
    g.click(cell(g, 3, "num"));
    expect(has(cell(g, 3, "num"), "flip")).toBe(true);
  });

  it("turns the next card right after a match, before the pair turns green", () => {
    const g = loadGame(memoryFlipPage("en"));
    g.click(cell(g, 4, "num"));
    g.click(cell(g, 4, "dots"));
    g.click(cell(g, 5, "dots"));
    expect(has(cell(g, 5, "dots"), "flip")).toBe(true);
    expect(has(cell(g, 4, "num"), "done")).toBe(false);
    g.clock.tick(300);
    expect(has(cell(g, 4, "num"), "done")).toBe(true);
    g.click(cell(g, 5, "num"));
    g.clock.tick(300);
    expect(has(cell(g, 5, "num"), "done")).toBe(true);
    expect(g.$("#stat-moves").textContent).toBe("2");
  });

  it("counts whole seconds from the first flip, written right after the number", () => {
    for (const [locale, unit] of [
      ["en", "s"],
      ["ja", "秒"],
      ["ko", "초"],
    ] as const) {
      const g = loadGame(memoryFlipPage(locale));
      g.clock.tick(5000);
      expect(g.$("#stat-time").textContent).toBe(`0${unit}`);
      g.click(cell(g, 1, "num"));
      g.clock.tick(12_000);
      expect(g.$("#stat-time").textContent).toBe(`12${unit}`);
    }
  });

  it("counts a stored best that is not a positive whole number as none", () => {
    for (const junk of ["abc", "0", "-3", "2.5", ""]) {
      const storage = new RecordingStorage({ [KEY]: junk });
      const g = loadGame(memoryFlipPage("en"), { storage });
      expect(g.$("#stat-best").textContent, junk).toBe("–");
      perfectGame(g);
      expect(g.$("#msg").textContent, junk).toBe(en.newBest);
      expect(storage.map.get(KEY)).toBe("8");
    }
  });

  it("keeps the new board locked when again comes during the 750 ms wait", () => {
    const g = loadGame(memoryFlipPage("en"));
    g.click(cell(g, 1, "num"));
    g.click(cell(g, 2, "num"));
    g.click("#again");
    g.clock.tick(100);
    g.click(cell(g, 3, "num"));
    g.click(cell(g, 4, "num"));
    g.clock.tick(650);
    // The old game's wait is over; the new one's is not.
    g.click(cell(g, 5, "num"));
    expect(has(cell(g, 5, "num"), "flip")).toBe(false);
    expect([has(cell(g, 3, "num"), "flip"), has(cell(g, 4, "num"), "flip")]).toEqual([true, true]);
    g.clock.tick(100);
    g.click(cell(g, 5, "num"));
    expect(has(cell(g, 5, "num"), "flip")).toBe(true);
  });

  it("counts no pair of the old game when again comes during the 300 ms wait", () => {
    const g = loadGame(memoryFlipPage("en"));
    matchPair(g, 8);
    g.click(cell(g, 1, "num"));
    g.click(cell(g, 1, "dots"));
    g.click("#again");
    g.click(cell(g, 2, "num"));
    g.clock.tick(300);
    expect(cells(g).filter((c) => has(c, "done"))).toEqual([]);
    expect(has(cell(g, 2, "num"), "flip")).toBe(true);
    g.click(cell(g, 2, "dots"));
    g.clock.tick(300);
    for (const v of [1, 3, 4, 5, 6, 7]) matchPair(g, v);
    expect(g.$("#msg").textContent).toBe("");
    matchPair(g, 8);
    expect([g.$("#msg").textContent, g.$("#stat-moves").textContent]).toEqual([en.newBest, "8"]);
  });
});
