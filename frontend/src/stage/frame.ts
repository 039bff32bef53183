import type { Bridge } from "../bridge/bridge";
import type { AppStore } from "../state/appState";
import { frameCleared, inlineShown, pageShown } from "./frameSlice";

/** The only ways the work frame changes. */
export interface Frame {
  /** Loads a page file; the time stamp makes the frame load it again when it changed. */
  showPage(path: string): void;
  /** The same, for a page a turn wrote: during the turn or at its end. */
  showWritten(path: string): void;
  showInline(html: string): void;
  clearFrame(): void;
}

export function createFrame(
  store: AppStore,
  bridge: Pick<Bridge, "convertFileSrc">,
  now: () => number = Date.now,
): Frame {
  const show = (path: string, written: boolean) => {
    const address = `${bridge.convertFileSrc(path)}?t=${now()}`;
    store.set((s) => pageShown(s, path, address, written));
  };
  return {
    showPage: (path) => show(path, false),
    showWritten: (path) => show(path, true),
    showInline(html) {
      store.set((s) => inlineShown(s, html));
    },
    clearFrame() {
      store.set(frameCleared());
    },
  };
}
