import { STORAGE_KEYS, readStored, writeStored } from "../state/storage";

export type Locale = "zh-CN" | "zh-TW" | "en" | "ko" | "ja" | "th";

export const LOCALES: readonly Locale[] = ["zh-CN", "zh-TW", "en", "ko", "ja", "th"];

export const LOCALE_STORAGE_KEY = STORAGE_KEYS.locale;

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (LOCALES as readonly string[]).includes(value);
}

// Every Chinese tag that is not plainly Simplified ends up Traditional, "zh-SG" included.
export function detectLocale(lang?: string): Locale {
  const s = (lang ? lang : "en").toLowerCase();
  if (s === "zh-cn" || s === "zh-hans" || s.startsWith("zh-hans") || s === "zh") return "zh-CN";
  if (["zh-tw", "zh-hk", "zh-hant", "zh-mo", "zh-sg", "zh"].some((p) => s.startsWith(p))) {
    return "zh-TW";
  }
  if (s.startsWith("ko")) return "ko";
  if (s.startsWith("ja")) return "ja";
  if (s.startsWith("th")) return "th";
  return "en";
}

function reportedLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

export function initialLocale(): Locale {
  // Storage can be disabled; the detected language still gives a usable interface.
  const stored = readStored(LOCALE_STORAGE_KEY);
  return stored && isLocale(stored) ? stored : detectLocale(reportedLanguage());
}

export function storeLocale(locale: Locale): void {
  // Not persisting only means the next start detects the language again.
  writeStored(LOCALE_STORAGE_KEY, locale);
  if (typeof document !== "undefined") document.documentElement.lang = locale;
}
