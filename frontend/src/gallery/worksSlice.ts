import type { Work } from "../bridge/contract";

export interface WorksState {
  /** The works as `load_works` lists them: pinned first, then newest first. */
  worksList: Work[];
  galleryOpen: boolean;
  /** The one card whose title is being edited; it outlives closing the gallery. */
  renamingWorkId: number | null;
  renameDraft: string;
}

export const worksDefaults: WorksState = {
  worksList: [],
  galleryOpen: false,
  renamingWorkId: null,
  renameDraft: "",
};
