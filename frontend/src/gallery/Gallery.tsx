import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
} from "react";
import type { Work } from "../bridge/contract";
import { relativeTime } from "../i18n/relativeTime";
import { useApp, useAppState, useT } from "../shell/appContext";
import { focusShown } from "../shell/focusMark";
import { CARD_ROW_PX, cardWindow, sameWindow, type GridGeometry } from "./cardWindow";
import { createGalleryFlow, type GalleryFlow } from "./galleryFlow";
import { workKey } from "../stage/frameSlice";
import "./gallery.css";

export const RENAME_MAX_CHARS = 60;

export function Gallery() {
  const app = useApp();
  const open = useAppState((s) => s.galleryOpen);
  const works = useAppState((s) => s.worksList);
  const flow = useMemo(() => createGalleryFlow(app), [app]);
  const close = () => app.store.set({ galleryOpen: false });

  useEffect(() => {
    if (!open) return;
    // Also from the rename input: one Escape ends the rename and closes the gallery. An open
    // dialog takes its Escape for itself and keeps Tab to its own buttons.
    const onKey = (e: KeyboardEvent) => {
      if (app.store.get().dialog) return;
      if (e.key === "Escape") app.store.set({ galleryOpen: false });
      // WebKitGTK names Shift+Tab (its ISO_Left_Tab) "Unidentified"; the key code is still 9.
      else if (e.key === "Tab" || e.keyCode === 9) keepFocusInside(e);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, app.store]);

  if (!open) return null;
  return <GalleryPanel works={works} flow={flow} close={close} />;
}

/** Tab and Shift+Tab go round the panel's own controls, never to the page under it. */
function keepFocusInside(e: KeyboardEvent) {
  const modal = document.querySelector<HTMLElement>(".gallery-modal");
  if (!modal) return;
  const all = [...modal.querySelectorAll<HTMLElement>("button, input, [tabindex]")].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled,
  );
  // A card's buttons show only on hover or focus; hidden ones are no Tab stop. (A page that lays
  // out nothing shows none: there, every one counts.)
  const shown = all.filter((el) => el.getClientRects().length > 0);
  const items = shown.length ? shown : all;
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let to: HTMLElement | undefined;
  if (at < 0) to = e.shiftKey ? items.at(-1) : items[0];
  else if (e.shiftKey && at === 0) to = items.at(-1);
  else if (!e.shiftKey && at === items.length - 1) to = items[0];
  if (!to) return; // the browser's own step stays inside
  e.preventDefault();
  focusShown(to);
}

// Until the panel is laid out (and in a page that lays out nothing), the window the panel gets
// at its largest: min(880 px, 92 vw) less its padding, 80 % of the height.
function assumedGeometry(): GridGeometry {
  return {
    width: Math.min(880, window.innerWidth * 0.92) - 40,
    scrollTop: 0,
    viewHeight: window.innerHeight * 0.8,
    gridTop: 0,
    rowHeight: CARD_ROW_PX,
  };
}

function measured(modal: HTMLElement, grid: HTMLElement, prev: GridGeometry): GridGeometry {
  const g = { ...prev, scrollTop: modal.scrollTop };
  if (grid.clientWidth === 0) return g; // not laid out
  g.width = grid.clientWidth;
  g.viewHeight = modal.clientHeight;
  // From the layout, not the boxes on screen: while the panel scales up as it opens, its boxes
  // differ at every reading, and each differing reading drew it again, until React gave up on the
  // whole page. The panel is the grid's offset parent (gallery.css): this is the grid's place in
  // the panel's scrolled content, whatever the scroll.
  g.gridTop = grid.offsetTop;
  // A card in rename may stand taller than the others.
  const card = [...grid.querySelectorAll<HTMLElement>(".gallery-card")].find(
    (c) => !c.querySelector(".gallery-card-rename-box"),
  );
  if (card && card.offsetHeight > 0) g.rowHeight = card.offsetHeight;
  return g;
}

// Only the cards in view and a few rows around them are drawn; the rows not drawn keep their
// space, so the panel scrolls, and the keys scroll it, as if every card were there.
function GalleryPanel({
  works,
  flow,
  close,
}: {
  works: Work[];
  flow: GalleryFlow;
  close: () => void;
}) {
  const t = useT();
  const modalRef = useRef<HTMLDivElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const [geometry, setGeometry] = useState<GridGeometry>(assumedGeometry);
  const [focused, setFocused] = useState<number | null>(null);
  const focusedKey = useRef<string | null>(null);
  const win = cardWindow(works.length, geometry, focused);
  const count = works.length;

  // Takes the panel's measures, and draws again only when they change or a scroll moves the
  // window of cards.
  const follow = useCallback(() => {
    const modal = modalRef.current;
    const grid = gridRef.current;
    if (!modal || !grid) return;
    setGeometry((prev) => {
      const next = measured(modal, grid, prev);
      const same =
        next.width === prev.width &&
        next.viewHeight === prev.viewHeight &&
        next.gridTop === prev.gridTop &&
        next.rowHeight === prev.rowHeight &&
        sameWindow(cardWindow(count, next), cardWindow(count, prev));
      return same ? prev : next;
    });
  }, [count]);

  useLayoutEffect(follow);
  // The keyboard starts in the panel (on its first card, or its close button when it has none)
  // and goes back to the gallery button when the panel closes. The panel opens at its top: the
  // focus must not scroll it back there once it has been scrolled.
  useEffect(() => {
    const modal = modalRef.current;
    focusShown(
      modal?.querySelector<HTMLElement>(".gallery-card") ??
        modal?.querySelector<HTMLElement>(".gallery-close"),
      { preventScroll: true },
    );
    return () => focusShown(document.querySelector<HTMLElement>(".stage-gallery-btn"));
  }, []);
  // A card drawn anew (renamed, so moved in the list) or deleted takes the focus with it: it goes
  // to that work's card, else to the card now in its place (the last, the close button when none
  // is left), unless a dialog holds it.
  useEffect(() => {
    const modal = modalRef.current;
    const active = document.activeElement;
    if (!modal || modal.contains(active) || document.querySelector(".confirm-modal")) return;
    if (active && active !== document.body) return;
    const kept = works.findIndex((w) => cardKey(w) === focusedKey.current);
    const at = kept >= 0 ? kept : Math.min(focused ?? 0, count - 1);
    focusShown(
      modal.querySelector<HTMLElement>(`.gallery-card[data-index="${at}"]`) ??
        modal.querySelector<HTMLElement>(".gallery-card") ??
        modal.querySelector<HTMLElement>(".gallery-close"),
      { preventScroll: true },
    );
  }, [works, count, focused]);
  useEffect(() => {
    window.addEventListener("resize", follow);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(follow) : undefined;
    if (observer && modalRef.current) observer.observe(modalRef.current);
    return () => {
      window.removeEventListener("resize", follow);
      observer?.disconnect();
    };
  }, [follow]);

  return (
    <div className="gallery-overlay" onClick={close}>
      <div
        className="gallery-modal"
        role="dialog"
        aria-modal="true"
        aria-label={t("gallery_modal_title", { n: works.length })}
        ref={modalRef}
        onClick={(e) => e.stopPropagation()}
        onScroll={follow}
      >
        <div className="gallery-header">
          <span className="gallery-title">{t("gallery_modal_title", { n: works.length })}</span>
          <div className="gallery-header-right">
            {works.length ? (
              <button
                type="button"
                className="gallery-clear-all"
                title={t("gallery_clear_all_title")}
                onClick={() => void flow.clearAll()}
              >
                {t("gallery_clear_all")}
              </button>
            ) : null}
            <button
              type="button"
              className="gallery-close"
              aria-label={t("gallery_close")}
              onClick={close}
            >
              ×
            </button>
          </div>
        </div>
        <div
          className="gallery-grid"
          ref={gridRef}
          onFocus={(e) => {
            const card = (e.target as HTMLElement).closest<HTMLElement>(".gallery-card");
            if (!card?.dataset.index) return;
            setFocused(Number(card.dataset.index));
            focusedKey.current = cardKey(works[Number(card.dataset.index)]);
          }}
          style={
            works.length
              ? { paddingTop: `${win.padTop}px`, paddingBottom: `${win.padBottom}px` }
              : undefined
          }
        >
          {works.length === 0 ? (
            <p className="gallery-empty">{t("gallery_empty_msg")}</p>
          ) : (
            // folders changed within one second share an id; their pages differ
            works
              .slice(win.first, win.end)
              .map((w, i) => (
                <WorkCard key={cardKey(w)} work={w} index={win.first + i} flow={flow} />
              ))
          )}
        </div>
      </div>
    </div>
  );
}

const cardKey = (w: Work | undefined) => (w ? workKey(w) : null);

function WorkCard({ work, index, flow }: { work: Work; index: number; flow: GalleryFlow }) {
  const t = useT();
  const shown = useAppState((s) => s.shownWork === workKey(work));
  const renaming = useAppState((s) => s.renamingWork === workKey(work));
  const locale = useAppState((s) => s.locale);
  const cls = `gallery-card${shown ? " is-active" : ""}${work.pinned ? " is-pinned" : ""}`;
  return (
    <div
      className={cls}
      title={work.title}
      role="button"
      tabIndex={0}
      data-index={index}
      onClick={() => void flow.pickWork(work)}
      onKeyDown={(e) => {
        // The card's own keys: its buttons and the rename box keep theirs.
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        void flow.pickWork(work);
      }}
    >
      <button
        type="button"
        className="gallery-card-delete"
        title={t("gallery_delete_title")}
        aria-label={t("gallery_delete_aria")}
        onClick={(e) => (e.stopPropagation(), void flow.deleteWork(work))}
      >
        ×
      </button>
      <button
        type="button"
        className="gallery-card-rename"
        title={t("gallery_rename_title")}
        aria-label={t("gallery_rename_aria")}
        onClick={(e) => (e.stopPropagation(), flow.startRename(work))}
      >
        ✎
      </button>
      <span className="gallery-card-icon">{work.pinned ? "📌" : "🎨"}</span>
      {renaming ? (
        <RenameBox work={work} flow={flow} />
      ) : (
        <span className="gallery-card-title">{work.title}</span>
      )}
      <span className="gallery-card-time">{relativeTime(work.created_at, t, locale)}</span>
    </div>
  );
}

function RenameBox({ work, flow }: { work: Work; flow: GalleryFlow }) {
  const t = useT();
  const draft = useAppState((s) => s.renameDraft);
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    // Default cancelled, but the key still reaches the window: Escape closes the gallery too.
    if (e.key === "Enter") {
      e.preventDefault();
      void flow.commitRename(work);
    } else if (e.key === "Escape") {
      e.preventDefault();
      flow.cancelRename();
    }
  };
  return (
    <div className="gallery-card-rename-box" onClick={(e) => e.stopPropagation()}>
      <input
        className="gallery-card-rename-input"
        type="text"
        autoFocus
        maxLength={RENAME_MAX_CHARS}
        placeholder={t("gallery_rename_prompt")}
        value={draft}
        onChange={(e) => flow.editRename(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <button
        type="button"
        className="gallery-card-rename-ok"
        onClick={() => void flow.commitRename(work)}
      >
        {t("gallery_rename_save")}
      </button>
      <button type="button" className="gallery-card-rename-no" onClick={flow.cancelRename}>
        {t("gallery_rename_cancel")}
      </button>
    </div>
  );
}
