// A gallery of 2,000 works: only the cards around the view are in the page, the panel scrolls
// (by the keys too) over the whole grid, Tab reaches the cards in order, and a card far down is drawn where the whole grid would
// have it, opens its work and carries the shown mark.
import { mkdir, utimes, writeFile } from "node:fs/promises";
import { page, frameText, textOf } from "../stage.mjs";

const COUNT = 2000;

// Resolves once `state` holds in the page, looked at on every frame the page draws: the keys'
// scrolling and the grid's drawing end in frames, however slowly a loaded machine draws them.
// Each call stays within the driver's script time; a state that never comes fails after minutes.
async function reaches(b, state) {
  for (let round = 0; round < 8; round++) {
    const held = await b.executeAsync((state, done) => {
      const modal = () => document.querySelector(".gallery-modal");
      const last = () => document.querySelector('.gallery-card[title="work 1999"]');
      const holds = {
        scrolled: () => modal()?.scrollTop > 0,
        "at the end": () => {
          const m = modal();
          return !!m && m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
        },
        "the last card drawn": () =>
          [...document.querySelectorAll(".gallery-grid .gallery-card")].at(-1)?.title ===
          "work 1999",
        "the last card marked": () => last()?.getAttribute("class") === "gallery-card is-active",
        closed: () => !document.querySelector(".gallery-overlay"),
      }[state];
      const until = Date.now() + 20000;
      const look = () => {
        if (holds()) done(true);
        else if (Date.now() > until) done(false);
        else requestAnimationFrame(look);
      };
      look();
    }, state);
    if (held) return;
  }
  const seen = await b.execute(() => {
    const m = document.querySelector(".gallery-modal");
    const cards = [...document.querySelectorAll(".gallery-grid .gallery-card")];
    return JSON.stringify({
      scroll: m ? [m.scrollTop, m.clientHeight, m.scrollHeight] : null,
      drawn: [cards[0]?.title, cards.at(-1)?.title, cards.length],
      marked: cards.filter((c) => c.classList.contains("is-active")).map((c) => c.title),
      page: location.href,
    });
  });
  throw new Error(`the gallery never came to "${state}": ${seen}`);
}

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  for (let n = 0; n < COUNT; n++) {
    const dir = `${root}/work-${String(n).padStart(4, "0")}`;
    await mkdir(dir, { recursive: true });
    await writeFile(`${dir}/index.html`, page(`work ${n}`));
    // newest first: work-0000 is the first card, work-1999 the last
    await utimes(dir, now - 100 - n, now - 100 - n);
  }
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn")).isEnabled(),
    120000,
    "the works listed",
  );
  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(() => b.$(".gallery-card").isExisting(), 60000, "the cards");
  h.assertEqual(await textOf(b, ".gallery-title"), `📚 Works (${COUNT})`, "the title");

  const look = () =>
    b.execute(() => {
      const modal = document.querySelector(".gallery-modal");
      const grid = document.querySelector(".gallery-grid");
      const cards = [...grid.querySelectorAll(".gallery-card")];
      const box = (el) => el.getBoundingClientRect();
      const columns = getComputedStyle(grid).gridTemplateColumns.split(" ").length;
      const pitch = cards.length > columns ? box(cards[columns]).top - box(cards[0]).top : 0;
      return {
        titles: cards.map((c) => c.title),
        columns,
        pitch,
        scrollTop: modal.scrollTop,
        scrollHeight: modal.scrollHeight,
        clientHeight: modal.clientHeight,
        // where the first drawn card sits in the grid's own content
        firstTop: cards.length ? box(cards[0]).top - box(grid).top : -1,
        gridHeight: box(grid).height,
        lastInView: cards.length
          ? box(cards.at(-1)).bottom <= box(modal).bottom + 1 &&
            box(cards.at(-1)).top >= box(modal).top - 1
          : false,
      };
    });

  const top = await look();
  h.assert(
    top.titles.length < 300,
    `only the cards around the view are drawn (${top.titles.length})`,
  );
  h.assertEqual(top.titles.slice(0, 2), ["work 0000", "work 0001"], "newest first");
  const rows = Math.ceil(COUNT / top.columns);
  h.assert(top.pitch > 0, "rows measured");
  // the whole grid's height, as if every card were drawn: rows less the gap after the last
  h.assert(
    Math.abs(top.gridHeight - (rows * top.pitch - (top.pitch - 130 > 0 ? 12 : 0))) < top.pitch,
    `the grid keeps the height of all ${rows} rows (${top.gridHeight} px, rows ${top.pitch} px apart)`,
  );

  // Tab reaches every card in order, past the ones first drawn, each scrolled into view.
  const target = top.titles.length + top.columns;
  await b.execute(() => document.querySelector(".gallery-card").focus());
  const reached = [];
  for (let presses = 0; presses < target * 4 && reached.length <= target; presses++) {
    const at = await b.execute(() => {
      const el = document.activeElement;
      const card = el && el.closest(".gallery-card");
      if (!card || el !== card) return null;
      const box = card.getBoundingClientRect();
      const view = document.querySelector(".gallery-modal").getBoundingClientRect();
      return {
        title: card.title,
        inView: box.top >= view.top - 1 && box.bottom <= view.bottom + 1,
      };
    });
    if (at) {
      h.assert(at.inView, `${at.title} is in view when Tab reaches it`);
      reached.push(at.title);
    }
    await b.keys("Tab");
  }
  h.assertEqual(
    reached,
    Array.from({ length: reached.length }, (_, n) => `work ${String(n).padStart(4, "0")}`),
    "Tab goes card by card in order",
  );
  h.assert(
    reached.length > target,
    `Tab reached ${reached.length} cards, past the ${top.titles.length} first drawn`,
  );
  await b.execute(() => {
    document.querySelector(".gallery-modal").scrollTop = 0;
  });

  // The keys scroll the panel from a control inside it.
  await b.execute(() => document.querySelector(".gallery-close").focus());
  await b.keys("PageDown");
  await reaches(b, "scrolled");
  await b.keys("End");
  await reaches(b, "at the end");
  await reaches(b, "the last card drawn");
  const end = await look();
  h.assert(end.lastInView, "the last card in view");
  h.assert(!end.titles.includes("work 0000"), "the first cards no longer in the page");
  const firstIndex = Number(end.titles[0].slice(5));
  h.assertEqual(firstIndex % end.columns, 0, "the drawn cards start a row");
  h.assert(
    Math.abs(end.firstTop - (firstIndex / end.columns) * end.pitch) < 2,
    `a drawn row sits where the whole grid has it (${end.firstTop} px for row ${firstIndex / end.columns})`,
  );

  // A card far down opens its work and carries the mark.
  await (await b.$('.gallery-card[title="work 1999"]')).click();
  await h.waitFor(
    async () => (await frameText(b, "#heading")) === "work 1999",
    60000,
    "the last work on the stage",
  );
  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(() => b.$(".gallery-card").isExisting(), 60000, "the cards again");
  // Straight to the end, as soon as the cards are there: the panel may still be opening.
  await b.execute(() => {
    const m = document.querySelector(".gallery-modal");
    m.scrollTop = m.scrollHeight;
  });
  await reaches(b, "the last card marked");
  await b.keys("Escape");
  await reaches(b, "closed");
}
