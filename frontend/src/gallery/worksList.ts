import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";

export interface WorksList {
  /** Settles once the list is replaced or the failure is logged; never rejects. */
  reload(): Promise<void>;
}

export function createWorksList(store: AppStore, bridge: Pick<Bridge, "invoke">): WorksList {
  return {
    async reload() {
      try {
        const works = await bridge.invoke("load_works");
        if (Array.isArray(works)) store.set({ worksList: works });
      } catch (e) {
        // The list keeps what it held.
        console.warn("load_works failed", e);
      }
    },
  };
}
