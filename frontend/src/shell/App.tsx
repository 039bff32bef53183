import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { Bridge } from "../bridge/bridge";
import { ConfirmDialog } from "../dialogs/ConfirmDialog";
import { DreamToast } from "../dream/DreamToast";
import { startIdleDream } from "../dream/idleDream";
import { storeLocale, type Locale, type Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { useStore } from "../state/store";
import { AppProvider, createAppServices } from "./appContext";
import { Divider } from "./Divider";
import { TitleBar } from "./TitleBar";
import "./layout.css";

export interface AppProps {
  /** Created with the page's initial locale and stored chat width. */
  store: AppStore;
  bridge: Bridge;
  translatorFor?: (locale: Locale) => Translator;
}

export function App({ store, bridge, translatorFor }: AppProps) {
  const [services] = useState(() => createAppServices(store, bridge, translatorFor));

  const locale = useStore(store, (s) => s.locale);
  const chatWidth = useStore(store, (s) => s.chatWidth);
  const chatCollapsed = useStore(store, (s) => s.chatCollapsed);
  const bodyRef = useRef<HTMLDivElement>(null);

  // After the first draw and on every change: the stored choice and the page's language.
  useEffect(() => storeLocale(locale), [locale]);

  useEffect(() => {
    const { closeFlow, getT } = services;
    const unlistenClose = bridge.listen("close_request", () => closeFlow.closeRequested());
    const dream = startIdleDream(store, bridge, getT);
    // Listeners of the chat (ask_progress), the activity view (dw_event), the work frame
    // (work_streaming, messages of works) and the first history and works loads join here.
    return () => {
      unlistenClose();
      dream.stop();
    };
  }, [store, bridge, services]);

  const bodyStyle = { "--chat-width": chatWidth } as CSSProperties;
  return (
    <AppProvider services={services}>
      <div className="app">
        <TitleBar />
        <div
          ref={bodyRef}
          className={chatCollapsed ? "body is-chat-collapsed" : "body"}
          style={bodyStyle}
        >
          <aside className="chat">{/* chat pane */}</aside>
          <Divider bodyRef={bodyRef} />
          <main className="stage">{/* stage: welcome, busy view, work frame */}</main>
        </div>
        {/* works gallery */}
        <DreamToast />
        <ConfirmDialog />
      </div>
    </AppProvider>
  );
}
