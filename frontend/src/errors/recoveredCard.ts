import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { readStored, removeStored, STORAGE_KEYS, writeStored } from "../state/storage";
import { showErrorCard, type ErrorCard } from "./errorSlice";
import { stuckCard, stuckFolderOf } from "./stuckCard";

type Storage = Pick<globalThis.Storage, "getItem" | "setItem" | "removeItem">;

// The message of a turn is stored only when the turn completes: a page lost while one runs takes
// it along, so it is kept in the page's storage, which outlives the page's process.
export const keepInFlight = (message: string, storage?: Storage) =>
  void writeStored(STORAGE_KEYS.inFlight, message, storage);

export const dropInFlight = (storage?: Storage) => removeStored(STORAGE_KEYS.inFlight, storage);

/** The card of a page the program loaded again while a turn ran with nothing on the stage. */
export function recoveredCard(t: Translator): ErrorCard {
  return {
    title: t("err_page_recovered_title"),
    tip: t("err_page_recovered_tip"),
    raw: t("err_parent_page_recovered"),
    retryable: false,
  };
}

/**
 * On a page brought back, puts the message of the turn that was lost back in the input and shows
 * the page's card: the stuck work's (`?stuck=…`), saying so when a turn was lost with it, or, with
 * nothing on the stage (`?recovered`), the card of the lost turn. A page lost with no turn
 * running lost no message: a stuck work's card as ever, no card for `?recovered`. A kept message
 * is never used twice, nor by a page started as usual.
 */
export function showBroughtBack(
  store: AppStore,
  getT: () => Translator,
  search: string,
  storage?: Storage,
) {
  const message = readStored(STORAGE_KEYS.inFlight, storage);
  dropInFlight(storage);
  const folder = stuckFolderOf(search);
  const card =
    folder !== null
      ? stuckCard(getT(), folder, message !== null)
      : message !== null && new URLSearchParams(search).has("recovered")
        ? recoveredCard(getT())
        : null;
  if (!card) return;
  store.set((s) => ({
    ...showErrorCard(s, card),
    inputText: message === null ? s.inputText : s.inputText || message,
  }));
}
