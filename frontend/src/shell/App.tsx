import { useEffect, useRef, useState, type CSSProperties } from "react";
import { listenActivity } from "../activity/activityFeed";
import type { Bridge } from "../bridge/bridge";
import { ChatPane } from "../chat/ChatPane";
import { progressReceived } from "../chat/chatSlice";
import { ConfirmDialog } from "../dialogs/ConfirmDialog";
import { DreamToast } from "../dream/DreamToast";
import { watchBrokenStore } from "../errors/brokenStoreCard";
import { showBroughtBack } from "../errors/recoveredCard";
import { watchDialogsOff } from "../errors/stuckCard";
import { startIdleDream } from "../dream/idleDream";
import { storeLocale, type Locale, type Translator } from "../i18n";
import type { AppStore } from "../state/appState";
import { createLoadWatch } from "../stage/loadWatch";
import { watchStartupPick } from "../stage/startupPick";
import { listenWorkStreaming } from "../stage/streaming";
import { watchShownWork } from "../stage/shownWork";
import { installWorkBridge } from "../stage/workBridge";
import { Gallery } from "../gallery/Gallery";
import { Stage } from "../stage/Stage";
import { followPointer } from "../stage/stageLogic";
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
  const frameRef = useRef<HTMLIFrameElement>(null);

  // After the first draw and on every change: the stored choice and the page's language.
  useEffect(() => storeLocale(locale), [locale]);

  useEffect(() => {
    const { closeFlow, getT, pager, works, frame } = services;
    const watch = createLoadWatch(store);
    const unlisten = [
      bridge.listen("close_request", () => closeFlow.closeRequested()),
      bridge.listen("ask_progress", (p) => store.set((s) => progressReceived(s, p ?? {}))),
      listenActivity(store, bridge),
      listenWorkStreaming(store, bridge, frame),
      watchShownWork(store, bridge),
      installWorkBridge({
        frameWindow: () => frameRef.current?.contentWindow ?? null,
        onHeartbeat: () => watch.heartbeat(),
      }),
      () => watch.stop(),
      followPointer(),
      watchStartupPick(store, frame, window.location.search),
      watchDialogsOff(store, bridge, getT),
      watchBrokenStore(store, bridge, getT, window.location.search),
    ];
    showBroughtBack(store, getT, window.location.search);
    const dream = startIdleDream(store, bridge, getT);
    void pager.firstPage();
    void works.reload();
    return () => {
      for (const u of unlisten) u();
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
          <aside className="chat">
            <ChatPane />
          </aside>
          <Divider bodyRef={bodyRef} />
          <Stage frameRef={frameRef} onOpenGallery={() => store.set({ galleryOpen: true })} />
        </div>
        <Gallery />
        <DreamToast />
        <ConfirmDialog />
      </div>
    </AppProvider>
  );
}
