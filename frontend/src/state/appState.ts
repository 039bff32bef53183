import { activityDefaults, type ActivityState } from "../activity/activity";
import { askDefaults, type AskState } from "../ask/askSlice";
import { chatDefaults, type ChatState } from "../chat/chatSlice";
import { dialogDefaults, type DialogState } from "../dialogs/dialogSlice";
import { dreamDefaults, type DreamState } from "../dream/dreamSlice";
import { errorDefaults, type ErrorState } from "../errors/errorSlice";
import { worksDefaults, type WorksState } from "../gallery/worksSlice";
import { translator, type Locale, type Translator } from "../i18n";
import { shellDefaults, type ShellState } from "../shell/shellSlice";
import { frameDefaults, type FrameState } from "../stage/frameSlice";
import { createStore, type Store } from "./store";

/** Interface state that several parts of the page share: one slice per feature. */
export interface AppState
  extends
    ShellState,
    DialogState,
    DreamState,
    AskState,
    ChatState,
    ActivityState,
    ErrorState,
    FrameState,
    WorksState {}

export type AppStore = Store<AppState>;

export function initialAppState(init: { locale: Locale; chatWidth: string }): AppState {
  return {
    ...shellDefaults(init),
    ...dialogDefaults,
    ...dreamDefaults,
    ...askDefaults,
    ...chatDefaults,
    ...activityDefaults,
    ...errorDefaults,
    ...frameDefaults,
    ...worksDefaults,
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
