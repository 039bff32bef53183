import { LOCALES, type Locale } from "./locale";

/** A translator over the keys `K`; the app's own is `Translator` in texts.ts. */
export type TranslatorOf<K extends string> = (
  key: K,
  values?: Record<string, string | number>,
) => string;

export type TextEntry = Readonly<Partial<Record<Locale, string>>>;
export type TextTable = ReadonlyMap<string, TextEntry>;

/** Texts of "zh-CN", "zh-TW", "en", "ko", "ja", in that order. */
export type MainRow = readonly [string, string, string, string, string];

const MAIN_LOCALES = LOCALES.filter((l) => l !== "th");

// A Thai text only joins a key the main table has; a key without one falls back to English.
export function buildTable(
  main: Readonly<Record<string, MainRow>>,
  thai: Readonly<Record<string, string | null | undefined>>,
): TextTable {
  const table = new Map<string, Partial<Record<Locale, string>>>();
  for (const [key, row] of Object.entries(main)) {
    const entry: Partial<Record<Locale, string>> = {};
    MAIN_LOCALES.forEach((locale, i) => {
      entry[locale] = row[i];
    });
    table.set(key, entry);
  }
  for (const [key, text] of Object.entries(thai)) {
    const entry = table.get(key);
    if (entry && text !== null && text !== undefined) entry.th = text;
  }
  return table;
}

// split/join keeps values literal: no "$&"-style patterns, every occurrence replaced.
export function fill(text: string, values?: Record<string, string | number>): string {
  if (!values) return text;
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

export function makeTranslator<K extends string = string>(
  table: TextTable,
  locale: Locale,
): TranslatorOf<K> {
  return (key, values) => {
    const entry = table.get(key);
    if (!entry) return key;
    const text = entry[locale] || entry.en || "";
    return fill(text, values);
  };
}
