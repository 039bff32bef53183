import type { Work } from "../bridge/contract";

export interface WorksState {
  /** The works as `load_works` lists them: pinned first, then newest first. */
  worksList: Work[];
  galleryOpen: boolean;
  /**
   * The one card whose title is being edited (its `workKey`: works made in the same second share
   * an id); it outlives closing the gallery.
   */
  renamingWork: string | null;
  renameDraft: string;
}

export const worksDefaults: WorksState = {
  worksList: [],
  galleryOpen: false,
  renamingWork: null,
  renameDraft: "",
};
