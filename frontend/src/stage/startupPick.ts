import type { Work } from "../bridge/contract";
import type { ChatMessage } from "../chat/chatSlice";
import { pageBroughtBack } from "../errors/stuckCard";
import type { AppStore } from "../state/appState";
import type { Frame } from "./frame";
import { hasFrame, workKey } from "./frameSlice";

/**
 * The work made nearest in time to the newest loaded message; ties go to the earlier one. A work
 * the program stopped for holding the window is never picked: it would freeze every start.
 */
export function pickStartupWork(messages: readonly ChatMessage[], works: readonly Work[]) {
  const candidates = works.filter((w) => !w.stuck);
  if (!messages.length || !candidates.length) return null;
  const t = messages[messages.length - 1].created_at;
  const distance = (w: Work) => Math.abs((w.created_at ?? 0) - t);
  let best = candidates[0];
  for (const w of candidates) if (distance(w) < distance(best)) best = w;
  return best;
}

/**
 * Once per page life, puts back on the stage the work the child was last on, so a restart
 * does not open on an empty welcome. The project folder is left alone: the next ask still
 * starts a new project unless the child opens the work. Whatever the child puts on the stage
 * first (a card's game, a work from the gallery) ends it: later list changes, such as the
 * welcome message of a new project, must not bring an old work back; so does a history that holds
 * nothing. A page the program brought back (`search`, its address's query) picks nothing.
 */
export function watchStartupPick(
  store: AppStore,
  frame: Pick<Frame, "showPage" | "showInline">,
  search = "",
) {
  if (pageBroughtBack(search)) return () => {};
  let done = false;
  let unsubscribe = () => {};
  const check = () => {
    if (done) return;
    const s = store.get();
    const taken = hasFrame(s) || s.shownWork !== null;
    // Only what the history holds tells where the child was: a message sent in this window is
    // a new request, whose own work comes with its turn.
    const stored = s.chatMessages.filter((m) => m.id !== undefined);
    const nothingStored = s.historyComplete && !stored.length;
    if (!taken && !nothingStored && (!stored.length || !s.worksList.length)) return;
    done = true;
    unsubscribe();
    if (taken || nothingStored) return;
    const work = pickStartupWork(stored, s.worksList);
    if (!work) return;
    store.set({ shownWork: workKey(work) });
    if (work.path) frame.showPage(work.path);
    else frame.showInline(work.html);
  };
  unsubscribe = store.subscribe(check);
  check();
  return () => unsubscribe();
}
