import "./dialogs.css";
import type { AppStore } from "../state/appState";
import { useStore } from "../state/store";

export function DreamToast(props: { store: AppStore }) {
  const { store } = props;
  const notice = useStore(store, (s) => s.dreamNotice);
  if (!notice) return null;
  return (
    <div
      className="dream-toast"
      role="status"
      aria-live="polite"
      onClick={() => store.set({ dreamNotice: null })}
    >
      {notice}
    </div>
  );
}
