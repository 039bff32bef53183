import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  type ClipboardEvent,
  type DragEvent,
  type KeyboardEvent,
} from "react";
import type { Work } from "../bridge/contract";
import { ErrorCard } from "../errors/ErrorCard";
import { useApp, useAppState, useT } from "../shell/appContext";
import { focusShown } from "../shell/focusMark";
import { clipboardPicture } from "./attach";
import { inputFit } from "./inputFit";
import { inputEdited, workReferenced, type ChatMessage } from "./chatSlice";
import { displayText } from "./displayText";
import { createGlide, type Glide } from "./glide";
import "./chat.css";

const LOAD_OLDER_PX = 50;
const NEAR_BOTTOM_PX = 100;
const PICKER_WORKS = 5;

const Bubble = memo(function Bubble({ role, content }: { role: string; content: string }) {
  const t = useT();
  const shown = useMemo(() => displayText(content), [content]);
  return (
    <div className={`msg msg-${role}`}>
      <div className="msg-role">{role === "user" ? t("msg_you") : t("msg_kibo")}</div>
      {shown.done ? (
        <div className="msg-text msg-done-hint">{t("msg_done")}</div>
      ) : (
        <div className="msg-text">{shown.text}</div>
      )}
    </div>
  );
});

const lastKey = (m: ChatMessage | undefined) =>
  m ? `${m.created_at}|${m.role}|${m.content.length}` : null;

function MessageList() {
  const { pager } = useApp();
  const t = useT();
  const messages = useAppState((s) => s.chatMessages);
  const complete = useAppState((s) => s.historyComplete);
  const loading = useAppState((s) => s.historyLoading);
  const busy = useAppState((s) => s.busy);
  const progressChars = useAppState((s) => s.progressChars);
  const progressDelta = useAppState((s) => s.progressDelta);
  const scrollRequest = useAppState((s) => s.scrollRequest);
  const errorCard = useAppState((s) => s.errorCard);
  const listRef = useRef<HTMLDivElement>(null);
  const seenLast = useRef<string | null>(null);
  const glide = useRef<Glide | null>(null);
  // The list's height as last drawn, and whether the view was near its bottom before the change
  // being drawn now.
  const seenHeight = useRef(0);
  const nearBottom = useRef(true);

  // First among the layout effects, so that the others find it.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const g = createGlide(el);
    glide.current = g;
    return () => {
      g.dispose();
      glide.current = null;
    };
  }, []);

  // Judged from where the list is, not at its last scroll event: on a busy machine that event may
  // come after the change it preceded.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el)
      nearBottom.current = seenHeight.current - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
  });

  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    pager.setGeometry({
      scrollHeight: () => el.scrollHeight,
      overflows: () => el.scrollHeight > el.clientHeight,
    });
    return () => pager.setGeometry(null);
  }, [pager]);

  // Before paint, so that a page put in front does not move what the child is reading.
  useLayoutEffect(() => {
    const el = listRef.current;
    const anchor = pager.takeAnchor();
    if (el && anchor !== null && el.scrollHeight > anchor) el.scrollTop += el.scrollHeight - anchor;
    const key = lastKey(messages[messages.length - 1]);
    if (!el || key === seenLast.current) return;
    const first = seenLast.current === null;
    seenLast.current = key;
    if (first) {
      glide.current?.stop();
      el.scrollTop = el.scrollHeight;
    } else if (nearBottom.current) glide.current?.toBottom();
  }, [messages, pager]);

  // A new error card is brought into view as a new message is, its tip and buttons below the
  // fold otherwise.
  useLayoutEffect(() => {
    if (errorCard && nearBottom.current) glide.current?.toBottom();
  }, [errorCard]);

  // Last among the layout effects.
  useLayoutEffect(() => {
    if (listRef.current) seenHeight.current = listRef.current.scrollHeight;
  });

  // The child's send: to the bottom wherever the view was.
  useEffect(() => {
    if (scrollRequest !== 0) glide.current?.toBottom();
  }, [scrollRequest]);

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    seenHeight.current = el.scrollHeight;
    if (el.scrollTop < LOAD_OLDER_PX) void pager.older();
  };

  return (
    <div className="messages" ref={listRef} onScroll={onScroll}>
      {messages.length > 0 && !complete ? (
        <div className="history-loader">
          {loading ? t("history_loading") : t("history_scroll_for_more")}
        </div>
      ) : null}
      {messages.length > 0 && complete ? (
        <div className="history-all-loaded">{t("history_all_loaded")}</div>
      ) : null}
      {messages.length === 0 && !busy ? (
        <div className="msg msg-assistant">
          <div className="msg-role">{t("msg_kibo")}</div>
          <div className="msg-text">{t("kibo_first_greeting")}</div>
        </div>
      ) : (
        messages.map((m, i) => (
          <Bubble key={m.id ?? `${m.created_at}-${i}`} role={m.role} content={m.content} />
        ))
      )}
      {busy ? (
        <div className="busy">
          <div className="busy-line">
            <span className="busy-spinner" aria-hidden="true" />
            {t("busy_typing")}
          </div>
          {progressChars > 0 ? (
            <div className="busy-chars">{t("busy_chars_written", { n: progressChars })}</div>
          ) : null}
          {progressDelta ? <div className="busy-delta">{`…${progressDelta}`}</div> : null}
        </div>
      ) : null}
      <ErrorCard />
    </div>
  );
}

function RefPicker({ onChoose }: { onChoose: (w: Work) => void }) {
  const t = useT();
  const works = useAppState((s) => s.worksList);
  return (
    <div className="ref-picker">
      <div className="ref-picker-title">{t("ref_picker_title")}</div>
      {works.slice(0, PICKER_WORKS).map((w) => (
        <button key={w.id} type="button" className="ref-picker-item" onClick={() => onChoose(w)}>
          <span aria-hidden="true">{w.pinned ? "📌" : "🎨"}</span>
          <span className="ref-picker-name">{w.title}</span>
        </button>
      ))}
    </div>
  );
}

function InputArea() {
  const { store, askFlow, attachImage } = useApp();
  const t = useT();
  const inputText = useAppState((s) => s.inputText);
  const busy = useAppState((s) => s.busy);
  const attachment = useAppState((s) => s.attachment);
  const pickerOpen = useAppState((s) => s.pickerOpen);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const measureRef = useRef<HTMLTextAreaElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  // Whether the turn was sent from the field with its focus: the field is disabled while the turn
  // runs, which drops the focus, so it is given back at the end unless the child has put it (or
  // pressed the pointer) somewhere else meanwhile.
  const sentFromField = useRef(false);

  useEffect(() => {
    if (busy) {
      const elsewhere = () => void (sentFromField.current = false);
      document.addEventListener("pointerdown", elsewhere, true);
      document.addEventListener("mousedown", elsewhere, true);
      return () => {
        document.removeEventListener("pointerdown", elsewhere, true);
        document.removeEventListener("mousedown", elsewhere, true);
      };
    }
    const el = inputRef.current;
    const active = document.activeElement;
    if (sentFromField.current && el && (!active || active === document.body || active === el))
      focusShown(el);
    sentFromField.current = false;
  }, [busy]);

  // The field grows with its text, also when the text is set from elsewhere. The text is
  // measured in a twin out of the flow, so the field's own height changes only when the text
  // needs another one: a key press never lays out the message list beside it.
  useLayoutEffect(() => {
    const el = inputRef.current;
    const twin = measureRef.current;
    if (!el || !twin) return;
    const { height, overflow } = inputFit(el, twin);
    if (el.style.height !== height) el.style.height = height;
    if (el.style.overflowY !== overflow) el.style.overflowY = overflow;
  }, [inputText, attachment]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // An Enter that ends a composition belongs to the input method.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      sentFromField.current =
        !busy && inputText.trim() !== "" && document.activeElement === e.currentTarget;
      void askFlow.sendMessage();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = e.clipboardData;
    const items = [...(data?.items ?? [])];
    const file = items.find((i) => i.type.startsWith("image/"))?.getAsFile();
    if (file) {
      e.preventDefault();
      void attachImage(file);
      return;
    }
    // A paste that brings nothing the page can see may still be a picture.
    if (data && !items.length && !(data.types?.length ?? 0))
      void clipboardPicture().then((picture) => picture && attachImage(picture));
  };

  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    const file = e.dataTransfer?.files?.[0];
    if (file) void attachImage(file);
  };

  const choose = (w: Work) => {
    store.set((s) => workReferenced(s, w));
    focusShown(inputRef.current);
  };

  return (
    <div className="input-area" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {pickerOpen ? <RefPicker onChoose={choose} /> : null}
      {attachment ? (
        <div className="attachment-preview">
          <img src={attachment.dataUrl} alt="" />
          <span className="attachment-name">{attachment.name}</span>
          <button
            type="button"
            className="attachment-remove"
            aria-label={t("attach_remove_aria")}
            onClick={() => store.set({ attachment: null })}
          >
            ×
          </button>
        </div>
      ) : null}
      <div className="input-row">
        <button
          type="button"
          className="attach-btn"
          title={t("attach_pick")}
          aria-label={t("attach_aria")}
          disabled={busy}
          onClick={() => fileRef.current?.click()}
        >
          +
        </button>
        <input
          ref={fileRef}
          type="file"
          accept="image/*"
          className="attach-input"
          hidden
          onChange={(e) => {
            const file = e.currentTarget.files?.[0];
            // Reset, so that choosing the same file again still counts.
            e.currentTarget.value = "";
            if (file) void attachImage(file);
          }}
        />
        <textarea
          ref={inputRef}
          rows={1}
          value={inputText}
          disabled={busy}
          placeholder={attachment ? t("input_placeholder_attach") : t("input_placeholder")}
          onChange={(e) => {
            const text = e.currentTarget.value;
            store.set((s) => inputEdited(s, text, s.worksList.length));
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <textarea
          ref={measureRef}
          className="input-measure"
          rows={1}
          tabIndex={-1}
          aria-hidden="true"
        />
        <button
          type="button"
          className="send-btn"
          title={busy ? t("send_busy_title") : t("send_title")}
          aria-label={t("send_aria")}
          disabled={busy || !inputText.trim()}
          onClick={() => ((sentFromField.current = false), void askFlow.sendMessage())}
        >
          {busy ? (
            "…"
          ) : (
            <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
              <path
                d="M8 13V3M3.5 7.5 8 3l4.5 4.5"
                fill="none"
                stroke="currentColor"
                strokeWidth="2"
                strokeLinecap="round"
                strokeLinejoin="round"
              />
            </svg>
          )}
        </button>
      </div>
    </div>
  );
}

export function ChatPane() {
  const t = useT();
  return (
    <>
      <div className="chat-header">
        <span className="chat-title">{t("msg_kibo")}</span>
      </div>
      <MessageList />
      <InputArea />
    </>
  );
}
