import { dialogDefaults, type DialogState } from "../dialogs/dialogSlice";
import { dreamDefaults, type DreamState } from "../dream/dreamSlice";
import { translator, type Locale, type Translator } from "../i18n";
import { shellDefaults, type ShellState } from "../shell/shellSlice";
import { createStore, type Store } from "./store";

/** Interface state that several parts of the page share: one slice per feature. */
export interface AppState extends ShellState, DialogState, DreamState {}

export type AppStore = Store<AppState>;

export function initialAppState(init: { locale: Locale; chatWidth: string }): AppState {
  return { ...shellDefaults(init), ...dialogDefaults, ...dreamDefaults };
}

export function createAppStore(init: { locale?: Locale; chatWidth?: string } = {}): AppStore {
  return createStore(
    initialAppState({ locale: init.locale ?? "zh-CN", chatWidth: init.chatWidth ?? "36%" }),
  );
}

/** The translator of the locale of the moment, for controllers that speak after a wait. */
export function currentT(store: AppStore): Translator {
  return translator(store.get().locale);
}
