// Each instant card of the English welcome opens its game in the sandboxed work frame: a new
// work folder holding the page, the frame on that page's asset address, and the game's first
// screen drawn by its own script. "New project" brings the welcome back for the next card.
import { card, openCard, workFolders } from "../cards.mjs";

const games = [
  {
    key: "multiply",
    title: "Times-Table Quest",
    drawn: async (b) =>
      /^\d+ × \d+ = \?$/.test(await b.$("#question").getText()) &&
      (await b.$$("#options > button.opt")).length === 4,
  },
  {
    key: "mathblitz",
    title: "Mental Math Blitz",
    drawn: async (b) =>
      (await b.$("#home").isDisplayed()) &&
      (await b.$$("button.diff")).length === 3 &&
      (await b.$("button.diff.on").isExisting()),
  },
  {
    key: "memflip",
    title: "Memory Flip",
    drawn: async (b) => (await b.$$("#grid > .cell")).length === 16,
  },
];

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const offered = await b.execute(() =>
    [...document.querySelectorAll("button.stage-course-card")].map((e) => e.dataset.card),
  );
  h.assert(!offered.includes("reading"), `no reading card in English: ${offered}`);

  for (const [i, g] of games.entries()) {
    if (i > 0) {
      await b.$(".stage-new-project").click();
      await card(h, b, g.key);
    }
    const address = await openCard(h, b, g.key);
    await h.waitFor(() => g.drawn(b), 10000, `${g.key}'s first screen`);
    h.assertEqual(await b.$("h1").getText(), g.title, `${g.key}'s heading`);
    await b.switchToParentFrame();

    h.assertEqual(
      await b.$(".stage-frame").getAttribute("sandbox"),
      "allow-scripts allow-downloads allow-modals",
      "the frame's sandbox",
    );
    const folders = await workFolders(h);
    h.assertEqual(folders.length, i + 1, `one new work per card (${folders})`);
    const url = new URL(address);
    h.assertEqual(
      [
        url.protocol,
        decodeURIComponent(url.pathname).replace(/^\/+/, "/"),
        /^\?t=\d+$/.test(url.search),
      ],
      ["asset:", h.file("Pebblix", folders[i], "index.html"), true],
      `the frame shows the new work's index.html (${address})`,
    );
    await h.waitFor(
      async () => (await b.$(".stage-gallery-btn").getText()).includes(String(i + 1)),
      10000,
      `the header counting ${i + 1} works`,
    );
  }
}
