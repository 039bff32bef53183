import type { AppStore } from "../state/appState";

export const HEARTBEAT_WAIT_MS = 3_000;

const shownKey = (s: { frameAddress: string; frameHtml: string | null }) =>
  s.frameAddress || s.frameHtml || "";

/** Warns in the console when a shown page never says it came up; nothing else is done. */
export function createLoadWatch(
  store: AppStore,
  warn: (text: string) => void = (t) => console.warn(t),
): { heartbeat(): void; stop(): void } {
  let watched = "";
  let loaded = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const restart = (address: string) => {
    if (timer) clearTimeout(timer);
    timer = null;
    watched = address;
    loaded = false;
    if (!address) return;
    timer = setTimeout(() => {
      timer = null;
      if (watched === address && !loaded) {
        warn(`[iframe heartbeat] 3s 无 loaded 心跳 — ${address} 可能渲染失败`);
      }
    }, HEARTBEAT_WAIT_MS);
  };

  restart(shownKey(store.get()));
  const unsubscribe = store.subscribe(() => {
    const key = shownKey(store.get());
    if (key !== watched) restart(key);
  });
  return {
    // Any page's heartbeat counts, as the page in the frame may already have moved on.
    heartbeat() {
      loaded = true;
    },
    stop() {
      unsubscribe();
      if (timer) clearTimeout(timer);
    },
  };
}
