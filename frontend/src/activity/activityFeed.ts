import type { Bridge, Unlisten } from "../bridge/bridge";
import type { AppStore } from "../state/appState";
import { activityAfterEvent, clearActivities, DONE_CLEAR_MS } from "./activity";

/** Feeds the agent's events into the activity list for the life of the page. */
export function listenActivity(
  store: AppStore,
  bridge: Pick<Bridge, "listen">,
  now: () => number = Date.now,
  win: Pick<Window, "setTimeout"> = window,
): Unlisten {
  return bridge.listen("dw_event", (event) => {
    if (!event || typeof event !== "object") return;
    if (event.type === "done") {
      // Not cancelled by a turn that starts meanwhile.
      win.setTimeout(() => store.set(clearActivities()), DONE_CLEAR_MS);
      return;
    }
    const patch = activityAfterEvent(store.get(), event, now());
    if (patch) store.set(patch);
  });
}
