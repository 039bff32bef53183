/** The grid's own measures (gallery.css): columns of at least 180 px, 12 px apart. */
export const CARD_MIN_PX = 180;
export const CARD_GAP_PX = 12;
/** A card's height until one has been measured (its least height). */
export const CARD_ROW_PX = 130;
/** Rows drawn above and below the ones in view, so a scroll shows drawn cards at once. */
export const OVERSCAN_ROWS = 3;

export interface GridGeometry {
  /** The grid's inner width. */
  width: number;
  /** The panel's scroll position and visible height. */
  scrollTop: number;
  viewHeight: number;
  /** Where the grid starts in the panel's scrolled content (below the header). */
  gridTop: number;
  /** One row of cards without the gap below it. */
  rowHeight: number;
}

export interface CardWindow {
  columns: number;
  /** The cards drawn: from `first` up to, not including, `end`. */
  first: number;
  end: number;
  /** The space of the rows not drawn, above and below, so the panel scrolls as if all were. */
  padTop: number;
  padBottom: number;
}

/** How many columns `repeat(auto-fill, minmax(180px, 1fr))` lays out in `width`. */
export function gridColumns(width: number): number {
  return Math.max(1, Math.floor((width + CARD_GAP_PX) / (CARD_MIN_PX + CARD_GAP_PX)));
}

/**
 * The rows of `count` cards that lie in view or within the overscan around it. A drawn card that
 * holds the focus keeps the rows on either side of it drawn too: Tab and Shift+Tab step to the
 * next card before the scroll they cause has moved the window.
 */
export function cardWindow(count: number, g: GridGeometry, focused?: number | null): CardWindow {
  const columns = gridColumns(g.width);
  const rows = Math.ceil(count / columns);
  const pitch = Math.max(1, g.rowHeight) + CARD_GAP_PX;
  const top = g.scrollTop - g.gridTop;
  let firstRow = Math.max(0, Math.min(rows, Math.floor(top / pitch) - OVERSCAN_ROWS));
  let endRow = Math.max(
    firstRow,
    Math.min(rows, Math.ceil((top + g.viewHeight) / pitch) + OVERSCAN_ROWS),
  );
  const focusedRow = focused != null && focused < count ? Math.floor(focused / columns) : -1;
  if (focusedRow >= firstRow && focusedRow < endRow) {
    firstRow = Math.max(0, Math.min(firstRow, focusedRow - 1));
    endRow = Math.min(rows, Math.max(endRow, focusedRow + 2));
  }
  return {
    columns,
    first: firstRow * columns,
    end: Math.min(count, endRow * columns),
    padTop: firstRow * pitch,
    padBottom: (rows - endRow) * pitch,
  };
}

export const sameWindow = (a: CardWindow, b: CardWindow) =>
  a.columns === b.columns &&
  a.first === b.first &&
  a.end === b.end &&
  a.padTop === b.padTop &&
  a.padBottom === b.padBottom;
