import { clearActivities } from "../activity/activity";
import type { Bridge } from "../bridge/bridge";
import type { AskResult, ChatTurn, Work } from "../bridge/contract";
import { messageAdded, nowSecs, progressReset } from "../chat/chatSlice";
import { classifyError, errorText, parentDetail } from "../errors/classify";
import { clearErrorCard, showErrorCard } from "../errors/errorSlice";
import { dropInFlight, keepInFlight } from "../errors/recoveredCard";
import type { WorksList } from "../gallery/worksList";
import type { Translator } from "../i18n";
import type { Frame } from "../stage/frame";
import type { AppStore } from "../state/appState";
import { CELEBRATE_MS } from "./askSlice";
import { buildPrompt, folderOfPage, stripKeyRequirements } from "./prompt";

export interface AskFlow {
  /** Sends `prompt` (default: the input) and shows `display` (default: the prompt). */
  sendMessage(prompt?: string, display?: string): Promise<void>;
  /** Sends the latest ask again. */
  retry(): Promise<void>;
  /** Stops the running turn; settles once `cancel_xiaomu` has answered or failed. */
  stop(): Promise<void>;
}

/** The newest entries of the list that go along with a send, the new message included. */
export const HISTORY_SENT = 10;

interface Turn {
  /** Names the turn to the program, so that its stop reaches this very turn wherever it is. */
  id: string;
  stopped: boolean;
}

// Unique within the program's run, across reloads of the page too: the program remembers the
// ids of recent turns and of stops that came before their turn.
const pageMark = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
let turnCount = 0;
const nextTurnId = () => `${pageMark}-${++turnCount}`;

export function createAskFlow(deps: {
  store: AppStore;
  bridge: Pick<Bridge, "invoke">;
  getT: () => Translator;
  frame: Frame;
  works: WorksList;
  now?: () => number;
  win?: Pick<Window, "setTimeout" | "clearTimeout">;
}): AskFlow {
  const { store, bridge, getT, frame, works } = deps;
  const now = deps.now ?? Date.now;
  const win = deps.win ?? window;
  let current: Turn | null = null;
  let celebrateTimer: ReturnType<typeof setTimeout> | undefined;

  const log = (context: string, prompt: string, raw: string) =>
    void bridge.invoke("write_debug_log", { context, prompt, raw }).catch(() => {});

  const assistantSays = (content: string) =>
    store.set((s) => messageAdded(s, { role: "assistant", content, created_at: nowSecs(now()) }));

  // Each referenced work goes with its page; a page that cannot be read leaves its block empty.
  const readPages = (refs: readonly Work[]) =>
    Promise.all(
      refs.map(async (w) => {
        const dir = w.path ? folderOfPage(w.path) : null;
        if (!dir) return null;
        try {
          return await bridge.invoke("read_project_index_clean", { projectDir: dir });
        } catch (e) {
          console.warn("read_project_index_clean failed", e);
          return null;
        }
      }),
    );

  const answered = (result: AskResult) => {
    store.set({ attachment: null });
    const url = typeof result?.project_url === "string" ? result.project_url : "";
    const dir = typeof result?.project_dir === "string" ? result.project_dir : "";
    if (url) frame.showWritten(url);
    else frame.clearFrame();
    const folder = dir || (url ? folderOfPage(url) : null);
    if (folder) store.set({ currentProjectDir: folder });
    const output = result?.agent_result?.output;
    const reply = stripKeyRequirements(typeof output === "string" ? output : "").trim();
    const t = getT();
    if (url)
      assistantSays(reply ? `${t("msg_done_look_right")}\n\n${reply}` : t("msg_done_look_right"));
    else assistantSays(reply || t("msg_no_output"));
    void works.reload();
    win.clearTimeout(celebrateTimer);
    store.set({ celebrating: true });
    celebrateTimer = win.setTimeout(() => store.set({ celebrating: false }), CELEBRATE_MS);
  };

  const failed = async (turn: Turn, prompt: string, error: unknown, startedAt: number) => {
    const text = errorText(error);
    console.warn("[ask_pebblix] error:", error, text);
    const dir = store.get().currentProjectDir;
    if (dir) {
      const fresh = await bridge
        .invoke("project_has_recent_index", { projectDir: dir, sinceMs: startedAt })
        .catch(() => false);
      if (turn.stopped) return;
      if (fresh === true) {
        assistantSays(getT()("msg_partial_salvaged"));
        log("ask_xiaomu", prompt, `${text} [partial salvaged]`);
        return;
      }
    }
    const t = getT();
    const card = classifyError(t, text);
    store.set((s) => showErrorCard(s, { ...card, raw: parentDetail(t, s.locale, text) }));
    log("ask_xiaomu", prompt, text);
  };

  const sendMessage = async (prompt?: string, display?: string) => {
    const before = store.get();
    const text = prompt ?? before.inputText;
    if (!text.trim() || before.busy) return;
    const shown = display ?? text;
    const message = { role: "user", content: shown, created_at: nowSecs(now()) };
    const history: ChatTurn[] = [...before.chatMessages.slice(-(HISTORY_SENT - 1)), message].map(
      (m) => ({ role: m.role, content: m.content }),
    );
    const turn: Turn = { id: nextTurnId(), stopped: false };
    current = turn;
    const refs = before.referencedWorks;
    const startedAt = now();
    store.set((s) => ({
      ...messageAdded(s, message),
      scrollRequest: s.scrollRequest + 1,
      busy: true,
      ...clearErrorCard(),
      ...progressReset(),
      stepCount: 0,
      stopRequested: false,
      inputText: "",
      referencedWorks: [],
      askStartedAt: startedAt,
    }));
    keepInFlight(shown);
    const pages = refs.length ? await readPages(refs) : [];
    const full = buildPrompt(text, refs, pages);
    store.set({ lastAsk: { prompt: full, display: shown } });
    try {
      if (turn.stopped) return;
      const s = store.get();
      let result: AskResult;
      try {
        result = await bridge.invoke("ask_xiaomu", {
          prompt: full,
          display: shown,
          attachmentPath: s.attachment?.path ?? null,
          history,
          locale: s.locale,
          currentProjectDir: s.currentProjectDir,
          turnId: turn.id,
        });
      } catch (e) {
        if (turn.stopped) {
          console.info("[ask_xiaomu] cancelled by user, swallow error");
          return;
        }
        await failed(turn, full, e, startedAt);
        return;
      }
      if (turn.stopped) {
        console.info("[ask_xiaomu] resolved but cancelled — swallow success");
        return;
      }
      answered(result);
    } finally {
      // A stopped turn leaves a newer one alone.
      if (!turn.stopped || current === turn) {
        store.set({ busy: false, ...progressReset() });
        dropInFlight();
      }
    }
  };

  return {
    sendMessage,
    retry() {
      const last = store.get().lastAsk;
      if (!last || store.get().busy) return Promise.resolve();
      store.set(clearErrorCard());
      return sendMessage(last.prompt, last.display);
    },
    async stop() {
      const turn = current;
      if (turn) turn.stopped = true;
      store.set({ stopRequested: true });
      try {
        await bridge.invoke("cancel_xiaomu", turn ? { turnId: turn.id } : {});
      } catch (e) {
        console.warn("cancel failed", e);
      }
      store.set({ busy: false, ...clearActivities(), stepCount: 0 });
      dropInFlight();
      // What the stopped agent wrote stays on disk: the gallery lists it as after any turn.
      void works.reload();
    },
  };
}
