import type { Translator } from "../i18n";

/** Shows which key a component asked for, with its values, independent of the text table. */
export const fakeT: Translator = (key, values) =>
  values ? `[${key} ${JSON.stringify(values)}]` : `[${key}]`;
