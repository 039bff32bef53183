import type { RefObject } from "react";
import { useAppState, useAppStore, useT } from "./appContext";
import { startDividerDrag } from "./dividerDrag";

export function Divider(props: { bodyRef: RefObject<HTMLElement | null> }) {
  const { bodyRef } = props;
  const store = useAppStore();
  const t = useT();
  const dragging = useAppState((s) => s.dragging);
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
