export interface ErrorCard {
  title: string;
  tip: string;
  /** The detail for parents. */
  raw: string;
  /** False when the card is not about the last ask, so that Retry would send the wrong thing. */
  retryable?: false;
}

export interface ErrorState {
  /** The one error card of the chat. */
  errorCard: ErrorCard | null;
}

export const errorDefaults: ErrorState = { errorCard: null };

export const showErrorCard = (_s: ErrorState, card: ErrorCard): Partial<ErrorState> => ({
  errorCard: card,
});

export const clearErrorCard = (): Partial<ErrorState> => ({ errorCard: null });
