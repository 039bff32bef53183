import type { Bridge } from "../bridge/bridge";
import { errorText, parentDetail } from "../errors/classify";
import { showErrorCard } from "../errors/errorSlice";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { HISTORY_PAGE_SIZE, historyPageApplied } from "./chatSlice";

/** What the pager needs of the drawn list. */
export interface ListGeometry {
  scrollHeight(): number;
  /** The list is taller than its box, so that a scroll to the top can happen. */
  overflows(): boolean;
}

export interface HistoryPager {
  /** The first page, once at start-up; a failure shows the memory card. */
  firstPage(): Promise<void>;
  /** The next older page, unless one is in flight or the history is complete. */
  older(): Promise<void>;
  /** The scroll height before the latest page went in front, taken once. */
  takeAnchor(): number | null;
  setGeometry(geometry: ListGeometry | null): void;
}

export function createHistoryPager(
  store: AppStore,
  bridge: Pick<Bridge, "invoke">,
  getT: () => Translator,
  startedAtSecs: number,
): HistoryPager {
  let inFlight = false;
  let anchor: number | null = null;
  let geometry: ListGeometry | null = null;
  let started = false;

  // Returns the rows it added, or null when the request failed.
  const fetchPage = async (): Promise<number | null> => {
    inFlight = true;
    store.set({ historyLoading: true });
    try {
      const page = await bridge.invoke("load_history_page", {
        offset: store.get().historyLoaded,
        limit: HISTORY_PAGE_SIZE,
      });
      const rows = Array.isArray(page) ? page : [];
      if (geometry) anchor = geometry.scrollHeight();
      const { patch, added } = historyPageApplied(store.get(), rows, startedAtSecs);
      store.set(patch);
      return added;
    } finally {
      inFlight = false;
      store.set({ historyLoading: false });
    }
  };

  // A page that leaves the list without a scroll bar, or adds nothing new, can never be
  // followed by a scroll to the top: the next one is asked for at once.
  const follow = async (added: number | null) => {
    while (added !== null && !store.get().historyComplete) {
      if (added > 0 && geometry && geometry.overflows()) return;
      added = await fetchPage().catch(() => null);
    }
  };

  return {
    async firstPage() {
      if (started) return;
      started = true;
      let added: number | null;
      try {
        added = await fetchPage();
      } catch (e) {
        const t = getT();
        const raw = parentDetail(t, store.get().locale, errorText(e));
        store.set((s) =>
          showErrorCard(s, {
            title: t("alert_memory_fail_title"),
            tip: t("alert_memory_fail_body"),
            raw,
          }),
        );
        return;
      }
      await follow(added);
    },
    async older() {
      if (inFlight || store.get().historyComplete) return;
      // A failed page is dropped quietly; the next scroll near the top tries again.
      await follow(await fetchPage().catch(() => null));
    },
    takeAnchor() {
      const a = anchor;
      anchor = null;
      return a;
    },
    setGeometry(g) {
      geometry = g;
    },
  };
}
