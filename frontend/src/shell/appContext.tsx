import { createContext, useContext, type ReactNode } from "react";
import { createAskFlow, type AskFlow } from "../ask/askFlow";
import type { Bridge } from "../bridge/bridge";
import { createAttach, type AttachImage } from "../chat/attach";
import { nowSecs } from "../chat/chatSlice";
import { createHistoryPager, type HistoryPager } from "../chat/historyPager";
import { createDialogs, type Dialogs } from "../dialogs/dialogs";
import { createWorksList, type WorksList } from "../gallery/worksList";
import { translator, type Locale, type Translator } from "../i18n";
import type { AppState, AppStore } from "../state/appState";
import { createFrame, type Frame } from "../stage/frame";
import { useStore } from "../state/store";
import { createCloseFlow, type CloseFlow } from "./closeFlow";

/** What every component of the page may reach: the store, the bridge and the controllers. */
export interface AppServices {
  store: AppStore;
  bridge: Bridge;
  /** The translator of a locale; tests swap in one that shows the keys. */
  translatorFor: (locale: Locale) => Translator;
  /** The translator of the locale of the moment, for controllers that speak after a wait. */
  getT: () => Translator;
  dialogs: Dialogs;
  closeFlow: CloseFlow;
  frame: Frame;
  works: WorksList;
  askFlow: AskFlow;
  pager: HistoryPager;
  attachImage: AttachImage;
}

export function createAppServices(
  store: AppStore,
  bridge: Bridge,
  translatorFor: (locale: Locale) => Translator = translator,
  now: () => number = Date.now,
): AppServices {
  const getT = () => translatorFor(store.get().locale);
  const dialogs = createDialogs(store, getT);
  const closeFlow = createCloseFlow(store, bridge, dialogs, getT);
  const frame = createFrame(store, bridge, now);
  const works = createWorksList(store, bridge);
  const askFlow = createAskFlow({ store, bridge, getT, frame, works, now });
  // Rows stored from this second on are this window's own, already in the list.
  const pager = createHistoryPager(store, bridge, getT, nowSecs(now()));
  const attachImage = createAttach(store, bridge, dialogs, getT);
  return {
    store,
    bridge,
    translatorFor,
    getT,
    dialogs,
    closeFlow,
    frame,
    works,
    askFlow,
    pager,
    attachImage,
  };
}

const AppContext = createContext<AppServices | null>(null);

export function AppProvider(props: { services: AppServices; children: ReactNode }) {
  return <AppContext.Provider value={props.services}>{props.children}</AppContext.Provider>;
}

export function useApp(): AppServices {
  const services = useContext(AppContext);
  if (!services) throw new Error("component drawn outside the app");
  return services;
}

export const useAppStore = (): AppStore => useApp().store;

/** Reads one slice of the app's state; the component draws again only when it changes. */
export function useAppState<T>(select: (s: AppState) => T): T {
  return useStore(useApp().store, select);
}

/** The translator of the interface's locale; a component using it redraws when it changes. */
export function useT(): Translator {
  const { translatorFor } = useApp();
  return translatorFor(useAppState((s) => s.locale));
}
