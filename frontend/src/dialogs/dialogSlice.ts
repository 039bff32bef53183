import type { DialogRequest } from "./dialogRequest";

export interface DialogState {
  /** The one open dialog. */
  dialog: DialogRequest | null;
}

export const dialogDefaults: DialogState = { dialog: null };

/** A new dialog replaces the open one, whose actions then never run. */
export const openDialog = (_s: DialogState, request: DialogRequest): Partial<DialogState> => ({
  dialog: request,
});

export const closeDialog = (): Partial<DialogState> => ({ dialog: null });
