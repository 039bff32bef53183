import type { Bridge } from "../bridge/bridge";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { showErrorCard, type ErrorCard } from "./errorSlice";

/** The card of a chat store the program could not read and set aside: the kept file is for parents. */
export function brokenStoreCard(t: Translator, kept: string): ErrorCard {
  return {
    title: t("err_store_broken_title"),
    tip: t("err_store_broken_tip"),
    raw: `${t("err_parent_store_kept_here")}\n${kept}`,
  };
}

/** The file the program set aside at start-up, as its first address names it; null when none. */
export function brokenStoreOf(search: string): string | null {
  return new URLSearchParams(search).get("broken_store") || null;
}

/** Shows the card once, for the page the program opened after setting its store aside. */
export function showBrokenStore(store: AppStore, getT: () => Translator, search: string) {
  const kept = brokenStoreOf(search);
  if (kept !== null) store.set((s) => showErrorCard(s, brokenStoreCard(getT(), kept)));
}

/**
 * Shows the card for a store set aside at start-up, and again whenever the program sets one aside
 * later: the check of every page answers after the window is up.
 */
export function watchBrokenStore(
  store: AppStore,
  bridge: Pick<Bridge, "listen">,
  getT: () => Translator,
  search: string,
): () => void {
  showBrokenStore(store, getT, search);
  return bridge.listen("store_broken", (p) => {
    const kept = typeof p?.kept === "string" ? p.kept : "";
    store.set((s) => showErrorCard(s, brokenStoreCard(getT(), kept)));
  });
}
