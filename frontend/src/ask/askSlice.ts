export interface LastAsk {
  prompt: string;
  display: string;
}

export interface AskState {
  /** A turn of the assistant is running. */
  busy: boolean;
  /** The running turn was stopped; pages it writes no longer reach the frame. */
  stopRequested: boolean;
  /** The latest send, for the retry button. */
  lastAsk: LastAsk | null;
  /** When the running turn was sent, in ms since the epoch. */
  askStartedAt: number;
  /** Set for a moment after a turn that answered. */
  celebrating: boolean;
}

export const askDefaults: AskState = {
  busy: false,
  stopRequested: false,
  lastAsk: null,
  askStartedAt: 0,
  celebrating: false,
};

export const CELEBRATE_MS = 1_300;
