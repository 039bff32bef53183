import { describe, expect, it } from "vitest";
import { translator } from "../i18n";
import { LOCALES } from "../i18n/locale";
import { createAppStore } from "../state/appState";
import { STORAGE_KEYS } from "../state/storage";
import { fakeT } from "../test/fakeT";
import { keepInFlight, showRecovered } from "./recoveredCard";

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

describe("the card of a page brought back with nothing on the stage", () => {
  it.each`
    what                                    | search           | kept            | input      | card     | text
    ${"a turn was running"}                 | ${"?recovered"}  | ${"make a cat"} | ${""}      | ${true}  | ${"make a cat"}
    ${"the child had typed on meanwhile"}   | ${"?recovered"}  | ${"make a cat"} | ${"a dog"} | ${true}  | ${"a dog"}
    ${"no turn was running"}                | ${"?recovered"}  | ${null}         | ${""}      | ${false} | ${""}
    ${"a page started as usual"}            | ${""}            | ${"make a cat"} | ${""}      | ${false} | ${""}
    ${"a stuck work's page (its own card)"} | ${"?stuck=%2Fw"} | ${"make a cat"} | ${""}      | ${false} | ${""}
  `("$what", ({ search, kept, input, card, text }) => {
    const storage = memoryStorage(kept);
    const store = createAppStore({ locale: "en" });
    store.set({ inputText: input });
    showRecovered(store, () => fakeT, search, storage);
    expect(store.get().errorCard).toEqual(
      card
        ? {
            title: "[err_page_recovered_title]",
            tip: "[err_page_recovered_tip]",
            raw: "[err_parent_page_recovered]",
            retryable: false,
          }
        : null,
    );
    expect(store.get().inputText).toBe(text);
    // A kept message is used once at most.
    expect(storage.items.size).toBe(0);
  });

  it.each(LOCALES)("has words of its own in %s, not the stuck card's", (locale) => {
    const t = translator(locale);
    const storage = memoryStorage(null);
    keepInFlight("hi", storage);
    const store = createAppStore({ locale });
    showRecovered(store, () => t, "?recovered", storage);
    const shown = store.get().errorCard!;
    for (const text of [shown.title, shown.tip, shown.raw]) {
      expect(text).not.toBe("");
      expect([t("err_work_stuck"), t("err_work_stuck_tip")]).not.toContain(text);
    }
  });
});
