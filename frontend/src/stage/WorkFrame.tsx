import type { RefObject } from "react";
import { useAppState, useT } from "../shell/appContext";
import "./stage.css";

/** Never "allow-same-origin": with it a work could reach the app page and its bridge. */
export const FRAME_SANDBOX = "allow-scripts allow-downloads allow-modals";

/** Addresses the frame loads; anything else is the page's own text. */
export const isLoadableAddress = (a: string): boolean => /^(asset:|file:|http)/.test(a);

export function WorkFrame({ frameRef }: { frameRef: RefObject<HTMLIFrameElement | null> }) {
  const t = useT();
  const address = useAppState((s) => s.frameAddress);
  const html = useAppState((s) => s.frameHtml);
  const path = useAppState((s) => s.framePath);
  const source =
    html === null && isLoadableAddress(address) ? { src: address } : { srcDoc: html ?? address };
  return (
    // Each work gets a frame of its own: navigating one frame from work to work adds an entry to
    // the window's session history for every work opened, where a new frame's first page adds
    // none. A page reloaded while it is being made keeps its frame.
    <iframe
      key={path ?? ""}
      ref={frameRef}
      className="stage-frame"
      sandbox={FRAME_SANDBOX}
      title={t("gallery_btn_title_full")}
      {...source}
    />
  );
}
