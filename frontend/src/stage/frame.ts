import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";
import { frameCleared, inlineShown, pageShown } from "./frameSlice";

/** The only ways the work frame changes. */
export interface Frame {
  /** Loads a page file; the time stamp makes the frame load it again when it changed. */
  showPage(path: string): void;
  showInline(html: string): void;
  clearFrame(): void;
}

export function createFrame(
  store: AppStore,
  bridge: Pick<Bridge, "convertFileSrc">,
  now: () => number = Date.now,
): Frame {
  return {
    showPage(path) {
      const address = `${bridge.convertFileSrc(path)}?t=${now()}`;
      store.set((s) => pageShown(s, path, address));
    },
    showInline(html) {
      store.set((s) => inlineShown(s, html));
    },
    clearFrame() {
      store.set(frameCleared());
    },
  };
}
