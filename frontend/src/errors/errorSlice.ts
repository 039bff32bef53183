export interface ErrorCard {
  title: string;
  tip: string;
  /** The detail for parents. */
  raw: string;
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
