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
  const loaded = useAppState((s) => s.frameSrc);
  // Until the shell holds the page's work the frame keeps the address it has (taking src away
  // would load a blank page), as the lock would refuse the new one meanwhile.
  const source =
    html === null && isLoadableAddress(address)
      ? isLoadableAddress(loaded)
        ? { src: loaded }
        : {}
      : { srcDoc: html ?? address };
  return (
    <iframe
      ref={frameRef}
      className="stage-frame"
      sandbox={FRAME_SANDBOX}
      title={t("gallery_btn_title_full")}
      {...source}
    />
  );
}
