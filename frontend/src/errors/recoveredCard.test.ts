import { describe, expect, it } from "vitest";
import { translator } from "../i18n";
import { LOCALES } from "../i18n/locale";
import { createAppStore } from "../state/appState";
import { STORAGE_KEYS } from "../state/storage";
import { fakeT } from "../test/fakeT";
import { keepInFlight, showBroughtBack } from "./recoveredCard";

function memoryStorage(kept: string | null) {
  const items = new Map<string, string>();
  if (kept !== null) items.set(STORAGE_KEYS.inFlight, kept);
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

const RECOVERED = {
  title: "[err_page_recovered_title]",
  tip: "[err_page_recovered_tip]",
  raw: "[err_parent_page_recovered]",
  retryable: false,
};
const stuck = (tip: string) => ({
  title: "[err_work_stuck]",
  tip: `[${tip}]`,
  raw: "[err_parent_work_folder]\n/w/spin",
  retryable: false,
});

describe("the card of a page brought back", () => {
  it.each`
    what                                     | search                  | kept            | input      | card                                | text
    ${"a turn ran, nothing on the stage"}    | ${"?recovered"}         | ${"make a cat"} | ${""}      | ${RECOVERED}                        | ${"make a cat"}
    ${"the child had typed on meanwhile"}    | ${"?recovered"}         | ${"make a cat"} | ${"a dog"} | ${RECOVERED}                        | ${"a dog"}
    ${"no turn ran, nothing on the stage"}   | ${"?recovered"}         | ${null}         | ${""}      | ${null}                             | ${""}
    ${"a page started as usual"}             | ${""}                   | ${"make a cat"} | ${""}      | ${null}                             | ${""}
    ${"a turn ran with a work on the stage"} | ${"?stuck=%2Fw%2Fspin"} | ${"make a cat"} | ${""}      | ${stuck("err_work_stuck_turn_tip")} | ${"make a cat"}
    ${"the same, the child had typed on"}    | ${"?stuck=%2Fw%2Fspin"} | ${"make a cat"} | ${"a dog"} | ${stuck("err_work_stuck_turn_tip")} | ${"a dog"}
    ${"a work hung with no turn running"}    | ${"?stuck=%2Fw%2Fspin"} | ${null}         | ${""}      | ${stuck("err_work_stuck_tip")}      | ${""}
    ${"a work hung, the child had typed"}    | ${"?stuck=%2Fw%2Fspin"} | ${null}         | ${"a dog"} | ${stuck("err_work_stuck_tip")}      | ${"a dog"}
  `("$what", ({ search, kept, input, card, text }) => {
    const storage = memoryStorage(kept);
    const store = createAppStore({ locale: "en" });
    store.set({ inputText: input });
    showBroughtBack(store, () => fakeT, search, storage);
    expect(store.get().errorCard).toEqual(card);
    expect(store.get().inputText).toBe(text);
    // A kept message is used once at most.
    expect(storage.items.size).toBe(0);
  });

  it.each(LOCALES)("has words of its own in %s, not the stuck card's", (locale) => {
    const t = translator(locale);
    const storage = memoryStorage(null);
    keepInFlight("hi", storage);
    const store = createAppStore({ locale });
    showBroughtBack(store, () => t, "?recovered", storage);
    const shown = store.get().errorCard!;
    for (const text of [shown.title, shown.tip, shown.raw]) {
      expect(text).not.toBe("");
      expect([t("err_work_stuck"), t("err_work_stuck_tip")]).not.toContain(text);
    }
  });

  it.each(LOCALES)("says in %s that a turn lost with a stuck work is back in the box", (locale) => {
    const t = translator(locale);
    const storage = memoryStorage(null);
    keepInFlight("hi", storage);
    const store = createAppStore({ locale });
    showBroughtBack(store, () => t, "?stuck=%2Fw", storage);
    const tip = store.get().errorCard!.tip;
    expect(tip).not.toBe("");
    expect([t("err_work_stuck_tip"), t("err_page_recovered_tip")]).not.toContain(tip);
  });
});
