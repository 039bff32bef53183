import type { Locale } from "../i18n";
import { chineseReadingPage, mathBlitzPage, memoryFlipPage, timesTablePage } from "../games/pages";

/** A line drawing on the 36 × 36 grid of the card icons. */
export type IconShape =
  | { kind: "line"; x1: number; y1: number; x2: number; y2: number }
  | { kind: "polyline"; points: string }
  | { kind: "rect"; x: number; y: number; width: number; height: number; rx: number }
  | { kind: "circle"; cx: number; cy: number; r: number; filled?: boolean }
  | { kind: "path"; d: string };

export type CardKey =
  | "multiply"
  | "mathblitz"
  | "memflip"
  | "reading"
  | "vocabmatch"
  | "recite"
  | "quizbattle"
  | "dictation"
  | "wordproblem"
  | "spell";

export interface WelcomeCard {
  i18nKey: CardKey;
  icon: readonly IconShape[];
  accent: string;
  /** Instant cards: the page of the game for a locale. */
  instantHtml?: (locale: Locale) => string;
  /** Instant cards: the name the new work's folder is given. */
  instantSlug?: string;
  /** Offered only in the Chinese interface languages. */
  zhOnly?: boolean;
}

const line = (x1: number, y1: number, x2: number, y2: number): IconShape => ({
  kind: "line",
  x1,
  y1,
  x2,
  y2,
});
const rect = (x: number, y: number, width: number, height: number, rx: number): IconShape => ({
  kind: "rect",
  x,
  y,
  width,
  height,
  rx,
});
const circle = (cx: number, cy: number, r: number, filled?: boolean): IconShape =>
  filled ? { kind: "circle", cx, cy, r, filled } : { kind: "circle", cx, cy, r };
const path = (d: string): IconShape => ({ kind: "path", d });

/** Every card of the welcome screen, in display order. */
export const welcomeCards: readonly WelcomeCard[] = [
  {
    i18nKey: "multiply",
    accent: "#FF8C5A",
    icon: [line(9, 9, 27, 27), line(27, 9, 9, 27)],
    instantHtml: timesTablePage,
    instantSlug: "times-table",
  },
  {
    i18nKey: "mathblitz",
    accent: "#FFB03A",
    icon: [{ kind: "polyline", points: "20,4 9,20 18,20 15,32 27,14 18,14 20,4" }],
    instantHtml: mathBlitzPage,
    instantSlug: "math-blitz",
  },
  {
    i18nKey: "memflip",
    accent: "#5FBF77",
    icon: [rect(6, 10, 16, 20, 3), rect(16, 6, 14, 18, 3)],
    instantHtml: memoryFlipPage,
    instantSlug: "memory-flip",
  },
  {
    i18nKey: "reading",
    accent: "#66A80F",
    icon: [path("M4 29 L13 14 L18 21 L25 9 L32 29 Z"), circle(26, 7, 2)],
    instantHtml: chineseReadingPage,
    instantSlug: "chinese-reading",
    zhOnly: true,
  },
  {
    i18nKey: "vocabmatch",
    accent: "#4DABF7",
    icon: [circle(13, 18, 7), circle(23, 18, 7)],
  },
  {
    i18nKey: "recite",
    accent: "#9775FA",
    icon: [
      path("M18 9 V29"),
      path("M18 9 C 14 6, 8 6, 5 8 V27 C 8 25, 14 25, 18 28"),
      path("M18 9 C 22 6, 28 6, 31 8 V27 C 28 25, 22 25, 18 28"),
    ],
  },
  {
    i18nKey: "quizbattle",
    accent: "#FF5A7E",
    icon: [
      path("M11 7 H25 V15 a7 7 0 0 1 -14 0 Z"),
      path("M11 9 H7 a3 3 0 0 0 3 5"),
      path("M25 9 H29 a3 3 0 0 1 -3 5"),
      path("M18 22 V27"),
      path("M13 30 H23"),
      path("M15 30 L16 27 H20 L21 30"),
    ],
  },
  {
    i18nKey: "dictation",
    accent: "#20C4B8",
    icon: [path("M8 24 L22 10 L26 14 L12 28 L7 29 Z"), path("M20 12 L24 16"), line(6, 32, 30, 32)],
  },
  {
    i18nKey: "wordproblem",
    accent: "#FF922B",
    icon: [
      circle(8, 11, 1.5, true),
      circle(8, 18, 1.5, true),
      circle(8, 25, 1.5, true),
      line(14, 11, 29, 11),
      line(14, 18, 29, 18),
      line(14, 25, 29, 25),
    ],
  },
  {
    i18nKey: "spell",
    accent: "#E64980",
    icon: [
      rect(5, 14, 8, 8, 1.5),
      rect(23, 14, 8, 8, 1.5),
      path("M15 12 H21 L19 9"),
      path("M21 24 H15 L17 27"),
    ],
  },
];

export function isInstant(card: WelcomeCard): boolean {
  return card.instantHtml !== undefined;
}

/** The cards the welcome screen shows in a locale: the Chinese reader only in Chinese. */
export function offeredCards(locale: Locale): WelcomeCard[] {
  const chinese = locale.startsWith("zh");
  return welcomeCards.filter((c) => !c.zhOnly || chinese);
}
