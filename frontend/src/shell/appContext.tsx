import { createContext, useContext, type ReactNode } from "react";
import type { Bridge } from "../bridge/bridge";
import { createDialogs, type Dialogs } from "../dialogs/dialogs";
import { translator, type Locale, type Translator } from "../i18n";
import type { AppState, AppStore } from "../state/appState";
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
}

export function createAppServices(
  store: AppStore,
  bridge: Bridge,
  translatorFor: (locale: Locale) => Translator = translator,
): AppServices {
  const getT = () => translatorFor(store.get().locale);
  const dialogs = createDialogs(store, getT);
  const closeFlow = createCloseFlow(store, bridge, dialogs, getT);
  return { store, bridge, translatorFor, getT, dialogs, closeFlow };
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
