// The reading card, which the English welcome does not offer: the child switches to 简体中文 in
// the language menu, and the card comes fourth among the instant ones. Level 1 is played as a
// child plays it: tap every character to learn it, read the story under its scene, then pick the
// character for each pinyin or picture (4 right → 4★ and "下一级"). After the window is closed
// and started again in the same home, the work opened from the gallery goes on at level 2 with 4★.
import { byText, card, enterFrame, openCard, workFolders, workStore } from "../cards.mjs";

export default async function (h) {
  let b = await h.launch({ env: { LANGUAGE: "en" } });
  const instantCards = () =>
    b.execute(() =>
      [...document.querySelectorAll(".stage-course-grid-instant button.stage-course-card")].map(
        (e) => e.dataset.card,
      ),
    );
  h.assertEqual(
    await instantCards(),
    ["multiply", "mathblitz", "memflip"],
    "the English instant cards",
  );

  await b.$(".tb-lang-btn").click();
  await (await byText(h, b, "button[role=menuitem]", "简体中文")).click();
  await h.waitFor(async () => (await instantCards()).length === 4, 10000, "the Chinese welcome");
  h.assertEqual(
    await instantCards(),
    ["multiply", "mathblitz", "memflip", "reading"],
    "the reading card comes fourth in Chinese",
  );
  await card(h, b, "reading");
  await openCard(h, b, "reading");

  const text = async (sel) => (await b.$(sel)).getText();
  await h.waitFor(async () => (await b.$$(".tile")).length > 0, 10000, "the learning tiles");
  h.assertEqual(
    [await text("#stat-level"), await text("#stat-stars"), await text("#phase-label")],
    ["1", "0", "认字"],
    "a fresh climb starts at level 1 learning",
  );

  // Learn: each tap shows the character's pinyin and picture; the child remembers them.
  const known = new Map();
  for (const tile of await b.$$(".tile")) {
    await tile.click();
    // Read once the tile's pop has played: the driver reads no text while it is see-through.
    // Not every character has a picture.
    let seen = [];
    await h.waitFor(
      async () => {
        seen = [];
        for (const part of [".char", ".py", ".emoji"]) seen.push(await tile.$(part).getText());
        return seen[0] && seen[1];
      },
      15000,
      "the tapped tile's pinyin",
    );
    const [ch, py, emoji] = seen;
    known.set(py, ch);
    if (emoji) known.set(emoji, ch);
  }
  await (await byText(h, b, "#next", "我会了")).click();

  // Read: the story's scene is drawn, and a tapped character shows its pinyin.
  await h.waitFor(async () => (await text("#phase-label")) === "读故事", 15000, "the story");
  const scene = await b.$(".scene svg");
  h.assertEqual(await scene.getAttribute("viewBox"), "0 0 400 260", "the story's scene");
  const sceneSize = await scene.getSize();
  h.assert(
    sceneSize.width > 100 && sceneSize.height > 50,
    `the scene is drawn (${JSON.stringify(sceneSize)})`,
  );
  const first = await b.$(".line > .sc");
  await first.click();
  const shown = await first.$(".py").getText();
  h.assertEqual(
    known.get(shown),
    await first.$(".char").getText(),
    `a tapped story character shows its taught pinyin (${shown})`,
  );
  await (await byText(h, b, "#next", "继续")).click();

  // Quiz: four questions, each answered right at the first pick.
  await h.waitFor(async () => (await text("#phase-label")) === "小测", 15000, "the quiz");
  for (let q = 1; q <= 4; q++) {
    await h.waitFor(
      async () =>
        (await b.$$("button.opt")).length === 4 && (await b.$$("button.opt.right")).length === 0,
      15000,
      `question ${q}`,
    );
    const cue = await text("#prompt");
    const ch = known.get(cue);
    h.assert(ch, `question ${q} asks for a taught character (${cue})`);
    await (await byText(h, b, "button.opt", ch)).click();
    h.assertEqual(await text("#stat-stars"), String(q), `a star for right answer ${q}`);
  }
  const next = await b.$("#next");
  await h.waitFor(() => next.isDisplayed(), 15000, "the level's end");
  h.assertEqual(
    [await next.getText(), await text("#msg"), await text("#stat-stars")],
    ["下一级", "这一级过关啦！", "4"],
    "level 1 cleared with 4★",
  );
  const [folder] = await workFolders(h);
  await h.waitFor(
    async () => (await workStore(h, folder))["pebblix-reading-v1"] === '{"unlocked":1,"stars":4}',
    10000,
    "the climb in the work's store",
  );

  // Close the window, start it again in the same home, and open the work from the gallery.
  await b.switchToParentFrame();
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(10000);
  await h.endSession();
  b = await h.launch();
  await h.waitFor(
    async () => (await instantCards()).length === 4,
    20000,
    "the Chinese welcome again",
  );
  const galleryButton = await b.$(".stage-gallery-btn");
  await h.waitFor(() => galleryButton.isEnabled(), 10000, "the gallery button");
  await galleryButton.click();
  const works = await b.$$(".gallery-card");
  h.assertEqual(works.length, 1, "one work in the gallery");
  await enterFrame(h, b, "the reading work", () => works[0].click());
  await h.waitFor(async () => (await b.$$(".tile")).length > 0, 10000, "the learning tiles");
  h.assertEqual(
    [await text("#stat-level"), await text("#stat-stars"), await text("#phase-label")],
    ["2", "4", "认字"],
    "the climb goes on at level 2 with 4★",
  );
}
