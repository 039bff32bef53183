import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useAppState, useT } from "../shell/appContext";
import "./stage.css";

/** Never "allow-same-origin": with it a work could reach the app page and its bridge. */
export const FRAME_SANDBOX = "allow-scripts allow-downloads allow-modals";

/** Addresses the frame loads; anything else is the page's own text. */
export const isLoadableAddress = (a: string): boolean => /^(asset:|file:|http)/.test(a);

/** How long a work's page going away may take to unload (its last saves leave as it makes them). */
export const LET_GO_BOUND_MS = 1_000;

type Source = { src?: string; srcDoc?: string };

/**
 * Which work a source shows: a page's folder (its address up to the last "/"), or the text of
 * an inline page; null while no page is given (the frame keeps what it has).
 */
export function workOf(source: Source): string | null {
  if (source.src !== undefined) {
    const path = source.src.split(/[?#]/, 1)[0];
    return `page:${path.slice(0, path.lastIndexOf("/") + 1)}`;
  }
  if (source.srcDoc !== undefined) return `inline:${source.srcDoc}`;
  return null;
}

/**
 * Unloads the frame's page as any navigation does, so that its `pagehide` and `beforeunload`
 * handlers run (what they save leaves the page as they save it) before the frame goes. The bound
 * only guards against a page that hangs as it goes: past it the next work comes anyway, and
 * `warn` says so.
 */
export function letFrameGo(
  frame: HTMLIFrameElement | null,
  bound = LET_GO_BOUND_MS,
  warn: (text: string) => void = (t) => console.warn(t),
): Promise<void> {
  const win = frame?.contentWindow;
  if (!frame || !win) return Promise.resolve();
  const unloaded = new Promise<void>((done) => {
    frame.addEventListener("load", () => done(), { once: true });
    try {
      win.location.replace("about:blank");
    } catch {
      done();
    }
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>(
    (done) =>
      (timer = setTimeout(() => {
        warn(`[work frame] the work's page did not let go within ${bound} ms; going on`);
        done();
      }, bound)),
  );
  return Promise.race([unloaded, late]).finally(() => clearTimeout(timer));
}

export function WorkFrame({ frameRef }: { frameRef: RefObject<HTMLIFrameElement | null> }) {
  const t = useT();
  const address = useAppState((s) => s.frameAddress);
  const html = useAppState((s) => s.frameHtml);
  const loaded = useAppState((s) => s.frameSrc);
  // Until the shell holds the page's work the frame keeps the address it has (taking src away
  // would load a blank page), as the lock would refuse the new one meanwhile.
  const wanted = useMemo<Source>(
    () =>
      html === null && isLoadableAddress(address)
        ? isLoadableAddress(loaded)
          ? { src: loaded }
          : {}
        : { srcDoc: html ?? address },
    [address, html, loaded],
  );
  // Each work gets a frame of its own: nothing a page leaves in its browsing context (its
  // window.name, its history) reaches the next work. A page of the same work loads in place; the
  // frame of the work before stays until its page has let go, and shows what it had meanwhile.
  const work = workOf(wanted);
  const [mounted, setMounted] = useState(() => ({ work, generation: 0, source: wanted }));
  const latest = useRef(wanted);
  useEffect(() => {
    latest.current = wanted;
  });
  useEffect(() => {
    if (work === null || work === mounted.work) return;
    let cancelled = false;
    const gone = mounted.work === null ? Promise.resolve() : letFrameGo(frameRef.current);
    void gone.then(() => {
      if (!cancelled)
        setMounted((m) => ({ work, generation: m.generation + 1, source: latest.current }));
    });
    return () => {
      cancelled = true;
    };
  }, [work, mounted.work, frameRef]);
  const source = work !== null && work === mounted.work ? wanted : mounted.source;
  return (
    <iframe
      key={mounted.generation}
      ref={frameRef}
      className="stage-frame"
      sandbox={FRAME_SANDBOX}
      title={t("gallery_btn_title_full")}
      {...source}
    />
  );
}
