import type { RefObject } from "react";
import type { Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { useStore } from "../state/store";
import { startDividerDrag } from "./divider";

export function Divider(props: {
  t: Translator;
  store: AppStore;
  bodyRef: RefObject<HTMLElement | null>;
}) {
  const { t, store, bodyRef } = props;
  const dragging = useStore(store, (s) => s.dragging);
  return (
    <div
      className={dragging ? "pane-divider is-dragging" : "pane-divider"}
      role="separator"
      aria-orientation="vertical"
      title={t("resize_handle_title")}
      onMouseDown={(e) => {
        const body = bodyRef.current;
        if (body) startDividerDrag(store, e, body.getBoundingClientRect());
      }}
    />
  );
}
