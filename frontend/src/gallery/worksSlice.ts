import type { Work } from "../bridge/contract";

export interface WorksState {
  /** The works as `load_works` lists them: pinned first, then newest first. */
  worksList: Work[];
  galleryOpen: boolean;
}

export const worksDefaults: WorksState = { worksList: [], galleryOpen: false };
