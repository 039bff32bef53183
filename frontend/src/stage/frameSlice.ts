import type { Work } from "../bridge/contract";

export interface FrameState {
  /** The address the work frame loads; empty when it shows no page. */
  frameAddress: string;
  /** The file behind `frameAddress`, for the key-value bridge and comparisons. */
  framePath: string | null;
  /**
   * `frameAddress` when it is a page a turn wrote, shown afresh during the turn or at its end
   * ("" otherwise): the shell is told that address, and ends the child's stop of the work's
   * dialogs when it comes.
   */
  frameWritten: string;
  /** A page shown from text rather than from a file. */
  frameHtml: string | null;
  /** The folder of the work being made. */
  currentProjectDir: string | null;
  /**
   * The work the gallery or its start-up pick put on the stage, by its `workKey`: an id follows
   * the folder's last-write time, so it is shared by works made in one second and changes when
   * a title is set.
   */
  shownWork: string | null;
  /** The switching veil is up while a work is being opened. */
  switching: boolean;
  /** The work folder the shell last took as the one the frame shows (null: none). */
  frameShownDir: string | null;
  /** A change of that folder is on its way to the shell. */
  frameShownPending: boolean;
  /**
   * What the shell said of that folder: there ("shown"), not made yet ("pending"), something
   * else at its name ("refused"), or a folder no page can be shown of ("unshowable": outside the
   * works or the works root itself).
   */
  frameShownState: "shown" | "pending" | "refused" | "unshowable" | null;
  /** The address the frame was last let go to: `frameAddress` once the shell holds its work. */
  frameSrc: string;
}

export const frameDefaults: FrameState = {
  frameAddress: "",
  framePath: null,
  frameWritten: "",
  frameHtml: null,
  currentProjectDir: null,
  shownWork: null,
  switching: false,
  frameShownDir: null,
  frameShownPending: false,
  frameShownState: null,
  frameSrc: "",
};

/** The frame shows something: a page from a file or from text. */
export const hasFrame = (s: Pick<FrameState, "frameAddress" | "frameHtml">): boolean =>
  s.frameAddress !== "" || s.frameHtml !== null;

export const pageShown = (
  _s: FrameState,
  path: string,
  address: string,
  written = false,
): Partial<FrameState> => ({
  frameAddress: address,
  framePath: path,
  frameWritten: written ? address : "",
  frameHtml: null,
});

export const inlineShown = (_s: FrameState, html: string): Partial<FrameState> => ({
  frameAddress: "",
  framePath: null,
  frameWritten: "",
  frameHtml: html,
});

export const frameCleared = (): Partial<FrameState> => ({
  frameAddress: "",
  framePath: null,
  frameWritten: "",
  frameHtml: null,
});

/** What tells one work from another: its page, else (a work without one) its id. */
export const workKey = (w: Work): string => w.path ?? String(w.id);
