import type { HistoryTurn, Work } from "../bridge/contract";

export interface ChatMessage {
  role: string;
  /** As stored or as the interface composed it; never markup. */
  content: string;
  /** Whole seconds since the epoch. */
  created_at: number;
  /** The store's row id, for messages that came from the history. */
  id?: number;
}

export interface PendingAttachment {
  /** The saved copy the agent gets. */
  path: string;
  /** The picture for the preview. */
  dataUrl: string;
  name: string;
}

export interface ChatState {
  chatMessages: ChatMessage[];
  /** Rows received from the history so far: the offset of the next page. */
  historyLoaded: number;
  historyComplete: boolean;
  historyLoading: boolean;
  inputText: string;
  attachment: PendingAttachment | null;
  /** Works chosen with "@" since the last send, unique by id. */
  referencedWorks: Work[];
  pickerOpen: boolean;
  progressChars: number;
  progressDelta: string;
  /** Grows with every send; the list then scrolls to its bottom. */
  scrollRequest: number;
}

export const chatDefaults: ChatState = {
  chatMessages: [],
  historyLoaded: 0,
  historyComplete: false,
  historyLoading: false,
  inputText: "",
  attachment: null,
  referencedWorks: [],
  pickerOpen: false,
  progressChars: 0,
  progressDelta: "",
  scrollRequest: 0,
};

export const HISTORY_PAGE_SIZE = 20;

export const nowSecs = (nowMs: number) => Math.floor(nowMs / 1000);

export const messageAdded = (s: ChatState, message: ChatMessage): Partial<ChatState> => ({
  chatMessages: [...s.chatMessages, message],
});

export const messagesReplaced = (_s: ChatState, messages: ChatMessage[]): Partial<ChatState> => ({
  chatMessages: messages,
});

/**
 * A history page goes in front of what the list holds. This window's turns store their
 * messages too, so rows the list already shows, or stored since the interface started, are
 * left out; every row received still counts for the next offset.
 */
export function historyPageApplied(
  s: ChatState,
  page: readonly HistoryTurn[],
  startedAtSecs: number,
): { patch: Partial<ChatState>; added: number } {
  const listed = new Set(s.chatMessages.map((m) => m.id).filter((id) => id !== undefined));
  // A turn that failed before its reply stored an empty answer: it has nothing to show.
  const fresh = page
    .filter((r) => !(r.role === "assistant" && r.content.trim() === ""))
    .filter((r) => !(r.id !== undefined && listed.has(r.id)) && r.created_at < startedAtSecs)
    .map((r) => ({ role: r.role, content: r.content, created_at: r.created_at, id: r.id }));
  return {
    added: fresh.length,
    patch: {
      chatMessages: fresh.length ? [...fresh, ...s.chatMessages] : s.chatMessages,
      historyLoaded: s.historyLoaded + page.length,
      historyComplete: page.length < HISTORY_PAGE_SIZE,
    },
  };
}

export const progressReceived = (
  _s: ChatState,
  p: { char_count?: unknown; delta?: unknown },
): Partial<ChatState> => ({
  progressChars: typeof p.char_count === "number" ? p.char_count : 0,
  progressDelta: typeof p.delta === "string" ? p.delta : "",
});

export const progressReset = (): Partial<ChatState> => ({ progressChars: 0, progressDelta: "" });

/** The picker opens on a text ending in "@" (with works to offer) and closes with no "@" left. */
export function inputEdited(s: ChatState, text: string, worksCount: number): Partial<ChatState> {
  let pickerOpen = s.pickerOpen;
  if (text.endsWith("@") && worksCount > 0) pickerOpen = true;
  else if (pickerOpen && !text.includes("@")) pickerOpen = false;
  return { inputText: text, pickerOpen };
}

export function workReferenced(s: ChatState, work: Work): Partial<ChatState> {
  const base = s.inputText.endsWith("@")
    ? `${s.inputText.slice(0, -1)}@「${work.title}」`
    : s.inputText;
  return {
    inputText: `${base} `,
    pickerOpen: false,
    referencedWorks: s.referencedWorks.some((w) => w.id === work.id)
      ? s.referencedWorks
      : [...s.referencedWorks, work],
  };
}
