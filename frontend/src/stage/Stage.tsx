import { useEffect, useMemo, useState, type RefObject } from "react";
import { latestActivityPhrase } from "../activity/activity";
import { createCardRunner, type Veil } from "../cards/cardRunner";
import { CardIcon } from "../cards/CardIcon";
import { isInstant, offeredCards, type WelcomeCard } from "../cards/welcomeCards";
import type { TextKey } from "../i18n";
import { useApp, useAppState, useT } from "../shell/appContext";
import { BusyView } from "./BusyView";
import { PeekingKibo } from "./PeekingKibo";
import { confettiPieces, moodFor, pillText, startNewProject, stageView } from "./stageLogic";
import { WorkFrame } from "./WorkFrame";
import "./stage.css";

export function Stage(props: {
  frameRef: RefObject<HTMLIFrameElement | null>;
  onOpenGallery?: () => void;
  random?: () => number;
}) {
  const view = useAppState(stageView);
  const celebrating = useAppState((s) => s.celebrating);
  const switching = useAppState((s) => s.switching);
  return (
    <main className={view === "work" ? "stage is-content" : "stage is-welcome"}>
      <StageHeader onOpenGallery={props.onOpenGallery} />
      <div className="stage-body">
        {view === "busy" ? <BusyView /> : null}
        {view === "welcome" ? <Welcome /> : null}
        {view === "work" ? (
          <>
            <WorkFrame frameRef={props.frameRef} />
            <Unshowable />
            <StreamingOverlay />
            {switching ? <div className="stage-switching" /> : null}
          </>
        ) : null}
      </div>
      {celebrating ? <Confetti random={props.random} /> : null}
    </main>
  );
}

function BookIcon() {
  return (
    <svg
      width="16"
      height="16"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M2 3 H7 a1.5 1.5 0 0 1 1.5 1.5 V14 a1.5 1.5 0 0 0 -1.5 -1.5 H2 Z" />
      <path d="M14 3 H9 a1.5 1.5 0 0 0 -1.5 1.5 V14 a1.5 1.5 0 0 1 1.5 -1.5 H14 Z" />
    </svg>
  );
}

function StageHeader({ onOpenGallery }: { onOpenGallery?: () => void }) {
  const app = useApp();
  const t = useT();
  const collapsed = useAppState((s) => s.chatCollapsed);
  const busy = useAppState((s) => s.busy);
  const count = useAppState((s) => s.worksList.length);
  return (
    <header className="stage-header">
      <button
        type="button"
        className="chat-toggle-btn"
        title={t(collapsed ? "chat_expand_title" : "chat_collapse_title")}
        aria-label={t(collapsed ? "chat_expand_title" : "chat_collapse_title")}
        onClick={() => app.store.set((s) => ({ chatCollapsed: !s.chatCollapsed }))}
      >
        {collapsed ? "❯" : "❮"}
      </button>
      <div className="stage-header-right">
        <button
          type="button"
          className="gallery-btn stage-new-project"
          title={t("new_project_title")}
          disabled={busy}
          onClick={() => void startNewProject(app)}
        >
          {t("new_project_btn")}
        </button>
        <button
          type="button"
          className="gallery-btn stage-gallery-btn"
          title={t(count ? "gallery_btn_title_full" : "gallery_btn_title_empty")}
          disabled={count === 0}
          onClick={onOpenGallery}
        >
          <BookIcon />
          <span>{count ? t("gallery_btn_label", { n: count }) : t("gallery_empty_btn")}</span>
        </button>
      </div>
    </header>
  );
}

function Welcome() {
  const app = useApp();
  const t = useT();
  const locale = useAppState((s) => s.locale);
  const busy = useAppState((s) => s.busy);
  const celebrating = useAppState((s) => s.celebrating);
  const again = useAppState((s) => s.chatMessages.length > 0);
  const veil = useMemo<Veil>(
    () => ({
      raise: () => app.store.set({ switching: true }),
      lower: () => app.store.set({ switching: false }),
    }),
    [app.store],
  );
  const runCard = useMemo(() => createCardRunner(app, veil), [app, veil]);
  const cards = offeredCards(locale);
  const grid = (list: WelcomeCard[]) =>
    list.map((c) => (
      <button
        key={c.i18nKey}
        type="button"
        className="stage-course-card"
        data-card={c.i18nKey}
        disabled={busy}
        style={{ "--card-accent": c.accent } as React.CSSProperties}
        onClick={() => void runCard(c)}
      >
        <span className="stage-course-emoji" style={{ color: c.accent }}>
          <CardIcon card={c} />
        </span>
        <span className="stage-course-title">{t(`card_${c.i18nKey}_title` as TextKey)}</span>
        <span className="stage-course-sub">{t(`card_${c.i18nKey}_sub` as TextKey)}</span>
      </button>
    ));
  return (
    <div className="stage-welcome">
      <div className="stage-welcome-header">
        <PeekingKibo size={90} mood={moodFor(busy, celebrating)} celebrating={celebrating} />
        <div>
          <div className="stage-welcome-title">
            {t(again ? "stage_welcome_title_again" : "stage_welcome_title")}
          </div>
          <div className="stage-welcome-sub">{t("stage_welcome_sub")}</div>
        </div>
      </div>
      <div className="stage-course-section-label">{t("cards_section_instant")}</div>
      <div className="stage-course-grid stage-course-grid-instant">
        {grid(cards.filter(isInstant))}
      </div>
      <div className="stage-course-section-label stage-course-section-llm">
        {t("cards_section_llm")}
      </div>
      <div className="stage-course-grid">{grid(cards.filter((c) => !isInstant(c)))}</div>
    </div>
  );
}

/** Said over the frame when the shown work's folder can hold no page at all. */
function Unshowable() {
  const t = useT();
  const unshowable = useAppState((s) => s.frameShownState === "unshowable" && s.framePath !== null);
  if (!unshowable) return null;
  return (
    <div className="stage-unshowable" role="status">
      {t("stage_work_unshowable")}
    </div>
  );
}

/** The clock of the pill, ticking once a second; none before its first tick. */
function useTick(): number | null {
  const [now, setNow] = useState<number | null>(null);
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(id);
  }, []);
  return now;
}

function StreamingOverlay() {
  const { askFlow } = useApp();
  const t = useT();
  const busy = useAppState((s) => s.busy);
  const steps = useAppState((s) => s.stepCount);
  const activities = useAppState((s) => s.activities);
  const startedAt = useAppState((s) => s.askStartedAt);
  const now = useTick();
  if (!busy) return null;
  // Counted from the send, so a pill that comes up mid-turn shows the turn's whole time.
  const elapsed = now === null ? 0 : Math.max(0, now - startedAt);
  return (
    <>
      <div className="stage-streaming-status">
        <span className="streaming-pulse" />
        <span className="streaming-text">{pillText(t, elapsed, steps)}</span>{" "}
        <span className="streaming-activity">
          {latestActivityPhrase(t, activities, now ?? startedAt)}
        </span>
      </div>
      <button
        type="button"
        className="stage-streaming-cancel"
        title={t("busy_stop_keep_title")}
        onClick={() => void askFlow.stop()}
      >
        {t("busy_stop_btn")}
      </button>
    </>
  );
}

function Confetti({ random }: { random?: () => number }) {
  // Made once each time it comes into view.
  const [pieces] = useState(() => confettiPieces(random));
  return (
    <div className="confetti" aria-hidden="true">
      {pieces.map((p, i) => (
        <span
          key={i}
          className={p.disc ? "confetti-piece is-disc" : "confetti-piece"}
          style={
            {
              "--x": `${p.x}px`,
              "--y": `${p.y}px`,
              background: p.colour,
              animationDelay: `${p.delayS}s`,
              animationDuration: `${p.durationS}s`,
            } as React.CSSProperties
          }
        />
      ))}
    </div>
  );
}
