import { useAppState, useAppStore } from "../shell/appContext";
import { clearDreamNotice } from "./dreamSlice";
import "./dream.css";

export function DreamToast() {
  const store = useAppStore();
  const notice = useAppState((s) => s.dreamNotice);
  if (!notice) return null;
  return (
    <div
      className="dream-toast"
      role="status"
      aria-live="polite"
      onClick={() => store.set(clearDreamNotice())}
    >
      {notice}
    </div>
  );
}
