import { describe, expect, it } from "vitest";
import { cardWindow, gridColumns, OVERSCAN_ROWS } from "./cardWindow";

// 840 px wide: four columns of 201 px; rows of 130 px, 142 px apart.
const g = { width: 840, scrollTop: 0, viewHeight: 600, gridTop: 60, rowHeight: 130 };

describe("the window of cards", () => {
  it.each`
    width   | columns
    ${0}    | ${1}
    ${371}  | ${1}
    ${372}  | ${2}
    ${840}  | ${4}
    ${1000} | ${5}
  `("auto-fill gives $columns columns in $width px", ({ width, columns }) => {
    expect(gridColumns(width)).toBe(columns);
  });

  it.each`
    what                           | count    | scrollTop                | first                         | end      | padTop                          | padBottom
    ${"at the top"}                | ${10000} | ${0}                     | ${0}                          | ${28}    | ${0}                            | ${(2500 - 7) * 142}
    ${"a few rows down"}           | ${10000} | ${60 + 10 * 142}         | ${28}                         | ${72}    | ${7 * 142}                      | ${(2500 - 18) * 142}
    ${"at the bottom"}             | ${10000} | ${60 + 2500 * 142 - 600} | ${(2495 - OVERSCAN_ROWS) * 4} | ${10000} | ${(2495 - OVERSCAN_ROWS) * 142} | ${0}
    ${"fewer cards than the view"} | ${6}     | ${0}                     | ${0}                          | ${6}     | ${0}                            | ${0}
    ${"none"}                      | ${0}     | ${0}                     | ${0}                          | ${0}     | ${0}                            | ${0}
  `("$what", ({ count, scrollTop, first, end, padTop, padBottom }) => {
    expect(cardWindow(count, { ...g, scrollTop })).toEqual({
      columns: 4,
      first,
      end,
      padTop,
      padBottom,
    });
  });

  it.each`
    what                               | scrollTop         | focused | first                        | end
    ${"no focus"}                      | ${0}              | ${null} | ${0}                         | ${28}
    ${"the last card drawn"}           | ${0}              | ${27}   | ${0}                         | ${32}
    ${"a card within the window"}      | ${0}              | ${8}    | ${0}                         | ${28}
    ${"the first card drawn, further"} | ${60 + 10 * 142}  | ${28}   | ${24}                        | ${72}
    ${"a card not drawn (scrolled)"}   | ${60 + 100 * 142} | ${27}   | ${(100 - OVERSCAN_ROWS) * 4} | ${(105 + OVERSCAN_ROWS) * 4}
    ${"the very last card"}            | ${0}              | ${10}   | ${0}                         | ${11}
  `("a focused card keeps its neighbours drawn: $what", ({ scrollTop, focused, first, end }) => {
    const count = focused === 10 ? 11 : 10000;
    const w = cardWindow(count, { ...g, scrollTop }, focused);
    expect([w.first, w.end]).toEqual([first, end]);
    const rows = Math.ceil(count / 4);
    expect(w.padTop).toBe((first / 4) * 142);
    expect(w.padBottom).toBe((rows - Math.ceil(end / 4)) * 142);
  });

  it("every card is drawn at the place it has in the whole grid", () => {
    for (const scrollTop of [0, 333, 5000, 123456, 355000]) {
      const w = cardWindow(10000, { ...g, scrollTop });
      const drawnRows = Math.ceil((w.end - w.first) / w.columns);
      // the space of the whole grid: 2,500 rows, no gap after the last
      expect(w.padTop + drawnRows * 142 - 12 + w.padBottom).toBe(2500 * 142 - 12);
      // the rows in view are among those drawn
      const top = Math.max(0, scrollTop - g.gridTop);
      expect(w.padTop).toBeLessThanOrEqual(top);
      expect(w.padTop + drawnRows * 142).toBeGreaterThanOrEqual(
        Math.min(2500 * 142, top + g.viewHeight),
      );
    }
  });
});
