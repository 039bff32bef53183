import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { Bridge } from "../bridge/bridge";
import { ConfirmDialog } from "../dialogs/ConfirmDialog";
import { createDialogs } from "../dialogs/dialogs";
import { DreamToast } from "../dialogs/DreamToast";
import { startIdleDream } from "../dialogs/idleDream";
import { storeLocale, translator, type Locale } from "../i18n";
import { currentT, type AppStore } from "../state/appState";
import { useStore } from "../state/store";
import { createCloseFlow } from "./closeFlow";
import { Divider } from "./Divider";
import { TitleBar } from "./TitleBar";
import "./layout.css";

export interface AppProps {
  /** Created with the page's initial locale and stored chat width. */
  store: AppStore;
  bridge: Bridge;
}

export function App({ store, bridge }: AppProps) {
  const [controllers] = useState(() => {
    const getT = () => currentT(store);
    const dialogs = createDialogs(store, getT);
    const closeFlow = createCloseFlow(store, bridge, dialogs, getT);
    return { dialogs, closeFlow, getT };
  });
  const { dialogs, closeFlow } = controllers;

  const locale = useStore(store, (s) => s.locale);
  const busy = useStore(store, (s) => s.busy);
  const chatWidth = useStore(store, (s) => s.chatWidth);
  const chatCollapsed = useStore(store, (s) => s.chatCollapsed);
  const t = translator(locale);
  const bodyRef = useRef<HTMLDivElement>(null);

  // After the first draw and on every change: the stored choice and the page's language.
  useEffect(() => storeLocale(locale), [locale]);

  useEffect(() => {
    const unlistenClose = bridge.listen("close_request", () => closeFlow.closeRequested());
    const dream = startIdleDream(store, bridge, controllers.getT);
    // Listeners of the chat (ask_progress), the activity view (dw_event), the work frame
    // (work_streaming, messages of works) and the first history and works loads join here.
    return () => {
      unlistenClose();
      dream.stop();
    };
  }, [store, bridge, closeFlow, controllers]);

  const onLocaleChange = (l: Locale) => store.set({ locale: l });
  const bodyStyle = { "--chat-width": chatWidth } as CSSProperties;
  return (
    <div className="app">
      <TitleBar
        t={t}
        busy={busy}
        locale={locale}
        onLocaleChange={onLocaleChange}
        onCloseRequest={closeFlow.closeButton}
        win={bridge.window}
      />
      <div
        ref={bodyRef}
        className={chatCollapsed ? "body is-chat-collapsed" : "body"}
        style={bodyStyle}
      >
        <aside className="chat">{/* chat pane */}</aside>
        <Divider t={t} store={store} bodyRef={bodyRef} />
        <main className="stage">{/* stage: welcome, busy view, work frame */}</main>
      </div>
      {/* works gallery */}
      <DreamToast store={store} />
      <ConfirmDialog t={t} store={store} dialogs={dialogs} />
    </div>
  );
}
