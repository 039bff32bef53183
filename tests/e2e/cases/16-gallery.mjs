// The works gallery over real folders: order and marks from the folders' times, pins.json and
// .title; opening a work, whose picture beside its page loads by a relative address; a rename
// through the card's hover button, saved in .title; deleting the shown work brings the welcome
// back; clear all with Enter twice empties the works root.
import { mkdir, readFile, readdir, utimes, writeFile } from "node:fs/promises";
import { pressKeys } from "../harness.mjs";
import { page, frameText, textOf } from "../stage.mjs";

// A 1 × 1 picture beside the page, shown by a relative address.
const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const picture = `<img id="pic" src="bg.png"><p id="pic-state">waiting</p><script>
var pic = document.getElementById("pic");
function state(t) { document.getElementById("pic-state").textContent = t; }
if (pic.complete) state(pic.naturalWidth ? "loaded" : "failed");
else { pic.onload = function () { state("loaded"); }; pic.onerror = function () { state("failed"); }; }
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  // seconds back from now: 3 h, 2 days, 10 min (away from the labels' boundaries)
  const folders = {
    alpha: { ago: 3 * 3600 + 100, title: null },
    beta: { ago: 2 * 86400 + 100, title: "Beta Title" },
    gamma: { ago: 10 * 60 + 20, title: null },
  };
  for (const [name, f] of Object.entries(folders)) {
    const dir = `${root}/${name}`;
    await mkdir(dir, { recursive: true });
    await writeFile(`${dir}/index.html`, page(name, name === "gamma" ? picture : ""));
    if (name === "gamma") await writeFile(`${dir}/bg.png`, Buffer.from(PNG, "base64"));
    if (f.title) await writeFile(`${dir}/.title`, f.title);
    // after its files: the folder's time is the work's id (negated)
    await utimes(dir, now - f.ago, now - f.ago);
  }
  await mkdir(h.file(".pebblix"), { recursive: true });
  await writeFile(
    h.file(".pebblix", "pins.json"),
    JSON.stringify({ pinned_ids: [-(now - folders.alpha.ago)] }),
  );

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const galleryBtn = () => b.$(".stage-gallery-btn");
  await h.waitFor(
    async () => (await textOf(b, ".stage-gallery-btn")) === "Works 3",
    10000,
    "the gallery button with its count",
  );
  const cards = () =>
    b.execute(() =>
      [...document.querySelectorAll(".gallery-card")].map((c) => [
        c.querySelector(".gallery-card-title")?.textContent ?? null,
        c.className,
        c.querySelector(".gallery-card-icon").textContent,
        c.querySelector(".gallery-card-time").textContent,
      ]),
    );
  const card = (title) => b.$(`.gallery-card[title="${title}"]`);

  await (await galleryBtn()).click();
  await h.waitFor(async () => (await cards()).length === 3, 5000, "three cards");
  h.assertEqual(await textOf(b, ".gallery-title"), "📚 Works (3)", "the gallery's title");
  // minutes go on counting while a loaded machine starts the program
  const listed = (await cards()).map(([title, cls, icon, time]) => [
    title,
    cls,
    icon,
    time.replace(/^(1\d) min ago$/, "1x min ago"),
  ]);
  h.assertEqual(
    listed,
    [
      ["alpha", "gallery-card is-pinned", "📌", "3 h ago"],
      ["gamma", "gallery-card", "🎨", "1x min ago"],
      ["Beta Title", "gallery-card", "🎨", "2 d ago"],
    ],
    "pinned first, then newest first, with their marks and times",
  );

  // Opening one: the gallery closes, the frame shows it, its card is marked.
  await (await card("gamma")).click();
  await h.waitFor(
    async () => (await frameText(b, "#heading")) === "gamma",
    10000,
    "gamma on the stage",
  );
  h.assert(!(await b.$(".gallery-overlay").isExisting()), "the gallery closed");
  await h.waitFor(
    async () => (await frameText(b, "#pic-state")) !== "waiting",
    10000,
    "the picture",
  );
  h.assertEqual(await frameText(b, "#pic-state"), "loaded", "the picture beside the page loads");
  await (await galleryBtn()).click();
  await h.waitFor(
    async () => (await (await card("gamma")).getAttribute("class")) === "gallery-card is-active",
    5000,
    "gamma marked as shown",
  );

  // Renaming: the buttons show only under the pointer.
  const beta = await card("Beta Title");
  h.assert(
    !(await beta.$(".gallery-card-rename").isDisplayed()),
    "no rename button away from the pointer",
  );
  await beta.moveTo();
  await h.waitFor(
    () => beta.$(".gallery-card-rename").isDisplayed(),
    5000,
    "the rename button under the pointer",
  );
  await beta.$(".gallery-card-rename").click();
  const input = await b.$(".gallery-card-rename-input");
  await h.waitFor(
    async () =>
      (await b.execute(() => document.activeElement?.className)) === "gallery-card-rename-input",
    5000,
    "the rename input focused",
  );
  h.assertEqual(await input.getValue(), "Beta Title", "the input starts with the title");
  await b.keys(["Control", "a"]);
  await b.keys("Control");
  await pressKeys(b, [..."Star Base", "Enter"]);
  await h.waitFor(async () => (await card("Star Base")).isExisting(), 10000, "the renamed card");
  h.assertEqual(await readFile(`${root}/beta/.title`, "utf8"), "Star Base", ".title on disk");
  h.assert(await b.$(".gallery-overlay").isExisting(), "the gallery stays open");

  // Deleting the shown work: confirmation, folder gone, the welcome behind the gallery.
  const gamma = await card("gamma");
  await gamma.moveTo();
  await h.waitFor(() => gamma.$(".gallery-card-delete").isDisplayed(), 5000, "the delete button");
  await gamma.$(".gallery-card-delete").click();
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === 'Really delete "gamma"?',
    5000,
    "the delete confirmation",
  );
  h.assert(await b.$(".confirm-ok.is-danger").isExisting(), "a dangerous confirmation");
  await b.$(".confirm-ok").click();
  await h.waitFor(async () => (await cards()).length === 2, 10000, "two cards left");
  h.assertEqual((await readdir(root)).sort(), ["alpha", "beta"], "gamma's folder is gone");
  h.assert(await b.$(".stage-welcome").isExisting(), "the welcome is back");
  h.assert(!(await b.$("iframe.stage-frame").isExisting()), "no frame");

  // Clear all: the button, then Enter on each confirmation.
  await b.$(".gallery-clear-all").click();
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === "Really clear all 2 works?",
    5000,
    "the first confirmation",
  );
  await b.keys("Enter");
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === "Final check: really clear all works?",
    5000,
    "the second confirmation",
  );
  await b.keys("Enter");
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === "Cleared",
    10000,
    "the notice",
  );
  h.assertEqual(await textOf(b, ".confirm-body"), "Removed 2 work folders", "the notice's count");
  h.assertEqual(await readdir(root), [], "the works root is empty");
  h.assertEqual(
    await textOf(b, ".gallery-empty"),
    "No works yet — say something to Kibo, your creations save automatically",
    "the empty message",
  );
  h.assert(!(await b.$(".gallery-clear-all").isExisting()), "no clear-all without works");
  await b.keys("Enter");
  await b.keys("Escape");
  await h.waitFor(
    async () => !(await b.$(".gallery-overlay").isExisting()),
    5000,
    "the gallery to close",
  );
  h.assert(!(await (await galleryBtn()).isEnabled()), "the gallery button is disabled");
  h.assertEqual(await textOf(b, ".stage-gallery-btn"), "No works yet", "its empty label");
}
