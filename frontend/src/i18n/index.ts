import type { Locale } from "./locale";
import { makeTranslator } from "./translate";
import { TEXTS, type TextKey, type Translator } from "./texts";

export {
  LOCALES,
  LOCALE_STORAGE_KEY,
  detectLocale,
  initialLocale,
  isLocale,
  storeLocale,
  type Locale,
} from "./locale";
export type { TextKey, Translator } from "./texts";
export { relativeTime } from "./relativeTime";
export { SUPPORT_ADDRESS } from "./support";

const translators = new Map<Locale, Translator>();

/** One translator per locale, so components get a stable `t` between drawings. */
export function translator(locale: Locale): Translator {
  let t = translators.get(locale);
  if (!t) {
    t = makeTranslator<TextKey>(TEXTS, locale);
    translators.set(locale, t);
  }
  return t;
}
