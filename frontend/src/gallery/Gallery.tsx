import { useEffect, useMemo } from "react";
import { relativeTime } from "../i18n/relativeTime";
import { useApp, useAppState, useT } from "../shell/appContext";
import { createGalleryFlow } from "./galleryFlow";
import "./gallery.css";

export function Gallery() {
  const app = useApp();
  const t = useT();
  const open = useAppState((s) => s.galleryOpen);
  const works = useAppState((s) => s.worksList);
  const shownId = useAppState((s) => s.shownWorkId);
  const locale = useAppState((s) => s.locale);
  const flow = useMemo(() => createGalleryFlow(app), [app]);
  const close = () => app.store.set({ galleryOpen: false });

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      // the shared dialog above the gallery takes Escape first
      if (e.key === "Escape" && !app.store.get().dialog) app.store.set({ galleryOpen: false });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, app.store]);

  if (!open) return null;
  return (
    <div className="gallery-overlay" onClick={close}>
      <div className="gallery-modal" onClick={(e) => e.stopPropagation()}>
        <div className="gallery-header">
          <span className="gallery-title">{t("gallery_modal_title", { n: works.length })}</span>
          <button
            type="button"
            className="gallery-close"
            aria-label={t("gallery_close")}
            onClick={close}
          >
            ×
          </button>
        </div>
        {works.length === 0 ? (
          <div className="gallery-empty">{t("gallery_empty_msg")}</div>
        ) : (
          <div className="gallery-grid">
            {works.map((w) => (
              <div
                key={w.id}
                className={`gallery-card${w.id === shownId ? " is-active" : ""}${w.pinned ? " is-pinned" : ""}`}
                title={w.title}
                onClick={() => void flow.pickWork(w)}
              >
                <span className="gallery-card-icon">{w.pinned ? "📌" : "🎨"}</span>
                <span className="gallery-card-title">{w.title}</span>
                <span className="gallery-card-time">{relativeTime(w.created_at, t, locale)}</span>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
