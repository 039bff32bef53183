import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";

export interface WorksList {
  /** Settles once the list is replaced or the failure is logged; never rejects. */
  reload(): Promise<void>;
  /** Replaces the list with a fresh answer; rejects when there is none, leaving the list. */
  replace(): Promise<void>;
}

export function createWorksList(store: AppStore, bridge: Pick<Bridge, "invoke">): WorksList {
  const replace = async () => {
    const works = await bridge.invoke("load_works");
    if (!Array.isArray(works)) throw new Error("load_works answered no list");
    store.set({ worksList: works });
  };
  return {
    replace,
    async reload() {
      try {
        await replace();
      } catch (e) {
        // The list keeps what it held.
        console.warn("load_works failed", e);
      }
    },
  };
}
