import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { LOCALES, translator } from "../i18n";
import { CardIcon } from "./CardIcon";
import { isInstant, offeredCards, welcomeCards } from "./welcomeCards";

describe("welcome cards", () => {
  it("lists the four instant games, then the six agent cards", () => {
    expect(welcomeCards.map((c) => [c.i18nKey, c.instantSlug ?? null, c.accent])).toEqual([
      ["multiply", "times-table", "#FF8C5A"],
      ["mathblitz", "math-blitz", "#FFB03A"],
      ["memflip", "memory-flip", "#5FBF77"],
      ["reading", "chinese-reading", "#66A80F"],
      ["vocabmatch", null, "#4DABF7"],
      ["recite", null, "#9775FA"],
      ["quizbattle", null, "#FF5A7E"],
      ["dictation", null, "#20C4B8"],
      ["wordproblem", null, "#FF922B"],
      ["spell", null, "#E64980"],
    ]);
    expect(welcomeCards.filter(isInstant)).toHaveLength(4);
  });

  it.each(LOCALES)("offers in %s the reader only when the locale is Chinese", (locale) => {
    const keys = offeredCards(locale).map((c) => c.i18nKey);
    const chinese = locale === "zh-CN" || locale === "zh-TW";
    expect(keys).toEqual(
      welcomeCards.map((c) => c.i18nKey).filter((k) => chinese || k !== "reading"),
    );
    expect(offeredCards(locale).filter(isInstant)).toHaveLength(chinese ? 4 : 3);
    // Every offered card has a title and a subtitle in the locale; agent cards a brief too.
    // Keys built from the card's name, looked up as any text would be.
    const t = translator(locale) as (key: string) => string;
    for (const c of offeredCards(locale)) {
      for (const part of ["title", "sub"]) {
        expect(t(`card_${c.i18nKey}_${part}`)).not.toBe(`card_${c.i18nKey}_${part}`);
      }
      if (!isInstant(c)) expect(t(`card_prompt_${c.i18nKey}`)).not.toBe(`card_prompt_${c.i18nKey}`);
    }
  });

  it("draws every icon as round-capped strokes in the current colour on the 36-unit grid", () => {
    for (const card of welcomeCards) {
      const { container, unmount } = render(<CardIcon card={card} />);
      const svg = container.querySelector("svg")!;
      expect(svg.getAttribute("viewBox")).toBe("0 0 36 36");
      expect([
        svg.getAttribute("fill"),
        svg.getAttribute("stroke"),
        svg.getAttribute("stroke-width"),
        svg.getAttribute("stroke-linecap"),
        svg.getAttribute("stroke-linejoin"),
      ]).toEqual(["none", "currentColor", "2.5", "round", "round"]);
      expect(svg.children).toHaveLength(card.icon.length);
      const filled = [...svg.children].filter((e) => e.getAttribute("fill") === "currentColor");
      expect(
        filled.map((e) => e.tagName),
        card.i18nKey,
      ).toEqual(card.i18nKey === "wordproblem" ? ["circle", "circle", "circle"] : []);
      unmount();
    }
  });

  it("draws the shapes the icons are made of", () => {
    const markup = (key: string) => {
      const card = welcomeCards.find((c) => c.i18nKey === key)!;
      const { container, unmount } = render(<CardIcon card={card} />);
      const html = container.querySelector("svg")!.innerHTML;
      unmount();
      return html;
    };
    expect(markup("multiply")).toBe(
      '<line x1="9" y1="9" x2="27" y2="27"></line><line x1="27" y1="9" x2="9" y2="27"></line>',
    );
    expect(markup("memflip")).toBe(
      '<rect x="6" y="10" width="16" height="20" rx="3"></rect><rect x="16" y="6" width="14" height="18" rx="3"></rect>',
    );
    expect(markup("reading")).toContain('<circle cx="26" cy="7" r="2"></circle>');
    expect(markup("mathblitz")).toBe(
      '<polyline points="20,4 9,20 18,20 15,32 27,14 18,14 20,4"></polyline>',
    );
  });
});
