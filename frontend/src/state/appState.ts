import type { DialogRequest } from "../dialogs/dialogRequest";
import { translator, type Locale, type Translator } from "../i18n";
import { createStore, type Store } from "./store";

/** Interface state that several parts of the page share. */
export interface AppState {
  /** The interface language; changed only from the language menu. */
  locale: Locale;
  /** A turn of the assistant is running (set by the ask flow). */
  busy: boolean;
  /** The chat pane is collapsed to give the stage the whole width. */
  chatCollapsed: boolean;
  /** Width of the chat pane, a CSS length such as "36%". */
  chatWidth: string;
  /** The divider is being dragged. */
  dragging: boolean;
  /** A close of the window is already being handled. */
  closePending: boolean;
  /** The one open dialog. */
  dialog: DialogRequest | null;
  /** Text of the notice shown after a dream run. */
  dreamNotice: string | null;
}

export type AppStore = Store<AppState>;

export function initialAppState(init: { locale: Locale; chatWidth: string }): AppState {
  return {
    locale: init.locale,
    busy: false,
    chatCollapsed: false,
    chatWidth: init.chatWidth,
    dragging: false,
    closePending: false,
    dialog: null,
    dreamNotice: null,
  };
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
