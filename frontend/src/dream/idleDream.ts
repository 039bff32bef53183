import type { Bridge } from "../bridge/bridge";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { clearDreamNotice, dreamNoticeText, showDreamNotice } from "./dreamSlice";

export const IDLE_CHECK_MS = 60_000;
export const IDLE_LIMIT_MS = 300_000;
export const DREAM_NOTICE_MS = 6_000;

export interface IdleDream {
  /** Sends one dream request unless one is in flight. */
  runDream(): Promise<void>;
  stop(): void;
}

/**
 * Starts the memory dream after more than five minutes without a key press, click or pointer
 * move (tested once a minute, never during a turn) and when the page unloads.
 */
export function startIdleDream(
  store: AppStore,
  bridge: Pick<Bridge, "invoke">,
  getT: () => Translator,
  win: Window = window,
  now: () => number = Date.now,
): IdleDream {
  let lastActivityAt = now();
  let dreamRunning = false;

  const runDream = async () => {
    if (dreamRunning) return;
    dreamRunning = true;
    try {
      const result = await bridge.invoke("run_dream_consolidation");
      const text = dreamNoticeText(getT(), result);
      if (text !== null) {
        store.set((s) => showDreamNotice(s, text));
        // Not cancelled when the notice is clicked away earlier.
        win.setTimeout(() => store.set(clearDreamNotice()), DREAM_NOTICE_MS);
      }
    } catch (e) {
      console.warn("[dream]", e);
    } finally {
      dreamRunning = false;
    }
  };

  const onActivity = () => {
    lastActivityAt = now();
  };
  const onCheck = () => {
    if (store.get().busy) return;
    if (now() - lastActivityAt > IDLE_LIMIT_MS) {
      lastActivityAt = now();
      void runDream();
    }
  };
  const onUnload = () => void runDream();

  const activityEvents = ["keydown", "click", "mousemove"] as const;
  for (const ev of activityEvents) win.addEventListener(ev, onActivity, { passive: true });
  win.addEventListener("beforeunload", onUnload);
  const timer = win.setInterval(onCheck, IDLE_CHECK_MS);

  return {
    runDream,
    stop() {
      win.clearInterval(timer);
      for (const ev of activityEvents) win.removeEventListener(ev, onActivity);
      win.removeEventListener("beforeunload", onUnload);
    },
  };
}
