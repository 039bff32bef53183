import type { Locale } from "../i18n";
import { chineseReadingPage, READING_TEXTS } from "./chineseReading/chineseReadingPage";
import type { GameTexts } from "./kit";
import { mathBlitzPage, MATH_BLITZ_TEXTS } from "./mathBlitz/mathBlitzPage";
import { memoryFlipPage, MEMORY_FLIP_TEXTS } from "./memoryFlip/memoryFlipPage";
import { timesTablePage, TIMES_TABLE_TEXTS } from "./timesTable/timesTablePage";

export { chineseReadingPage, mathBlitzPage, memoryFlipPage, timesTablePage };

export interface GameTemplate {
  page: (locale: Locale) => string;
  texts: GameTexts<string>;
  /** The column a locale without its own falls back to. */
  fallback: "en" | "zh-CN";
  storageKey: string;
}

/** The four built-in games, by the card that opens them. */
export const GAME_TEMPLATES = {
  multiply: {
    page: timesTablePage,
    texts: TIMES_TABLE_TEXTS,
    fallback: "en",
    storageKey: "pebblix-multiply-v1",
  },
  mathblitz: {
    page: mathBlitzPage,
    texts: MATH_BLITZ_TEXTS,
    fallback: "en",
    storageKey: "pebblix-mathblitz-v1",
  },
  memflip: {
    page: memoryFlipPage,
    texts: MEMORY_FLIP_TEXTS,
    fallback: "en",
    storageKey: "pebblix-memflip-v1",
  },
  reading: {
    page: chineseReadingPage,
    texts: READING_TEXTS,
    fallback: "zh-CN",
    storageKey: "pebblix-reading-v1",
  },
} as const satisfies Record<string, GameTemplate>;
