import type { Locale } from "../i18n";

export interface ShellState {
  /** The interface language; changed only from the language menu. */
  locale: Locale;
  /** The chat pane is collapsed to give the stage the whole width. */
  chatCollapsed: boolean;
  /** Width of the chat pane, a CSS length such as "36%". */
  chatWidth: string;
  /** The divider is being dragged. */
  dragging: boolean;
  /** A close of the window is already being handled. */
  closePending: boolean;
}

export function shellDefaults(init: { locale: Locale; chatWidth: string }): ShellState {
  return {
    locale: init.locale,
    chatCollapsed: false,
    chatWidth: init.chatWidth,
    dragging: false,
    closePending: false,
  };
}
