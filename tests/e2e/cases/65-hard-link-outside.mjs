// A hard link is a second name of a file anywhere on its file system: a work's picture that is a
// hard link to a red picture outside ~/Pebblix shows in neither the work frame nor the share
// card, and the asset scheme refuses it; a plain copy of the same picture shows in both.
import { copyFile, link, mkdir, readFile, writeFile } from "node:fs/promises";
import { countColours, readPng, solidPng } from "../png.mjs";
import { frameText, openGallery, page } from "../stage.mjs";

const body = (pic) =>
  `<style>body{margin:0;background:#0f0}img{display:block;width:600px;height:400px}</style>
<img id="pic" src="${pic}"><p id="pic-state">waiting</p><script>
var pic = document.getElementById("pic");
// Told once painted, two frames on: a screenshot waits for neither the picture nor a paint.
function state(t) {
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    document.getElementById("pic-state").textContent = t;
  }); });
}
function shown() {
  pic.decode().then(function () { state("loaded"); }, function () { state("failed"); });
}
if (pic.complete) pic.naturalWidth ? shown() : state("failed");
else { pic.onload = shown; pic.onerror = function () { state("failed"); }; }
</script>`;

export default async function (h) {
  const elsewhere = h.file("elsewhere");
  await mkdir(elsewhere, { recursive: true });
  await writeFile(`${elsewhere}/red.png`, solidPng(600, 400, [255, 0, 0]));
  const linker = h.file("Pebblix", "linker");
  const copier = h.file("Pebblix", "copier");
  await mkdir(linker, { recursive: true });
  await mkdir(copier, { recursive: true });
  await link(`${elsewhere}/red.png`, `${linker}/hard.png`);
  await copyFile(`${elsewhere}/red.png`, `${copier}/copy.png`);
  await writeFile(`${linker}/index.html`, page("linker", body("hard.png")));
  await writeFile(`${copier}/index.html`, page("copier", body("copy.png")));

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const statuses = await b.execute(
    (files) =>
      Promise.all(
        files.map((p) => fetch(window.__PEBBLIX__.convertFileSrc(p)).then((r) => r.status)),
      ),
    [`${linker}/hard.png`, `${copier}/copy.png`, `${elsewhere}/red.png`],
  );
  h.assertEqual(statuses, [403, 200, 403], "the link refused, the copy served, the file outside");

  // Each work on the stage, opened from the gallery: the red pixels inside the work frame.
  const show = async (name) => {
    await openGallery(h, b);
    await (await b.$(`.gallery-card[title="${name}"]`)).click();
    await h.waitFor(
      async () =>
        (await frameText(b, "#heading")) === name &&
        (await frameText(b, "#pic-state")) !== "waiting",
      15000,
      `${name} on the stage`,
    );
    const state = await frameText(b, "#pic-state");
    const box = await b.execute(() => {
      const r = document.querySelector("iframe.stage-frame").getBoundingClientRect();
      return [r.left, r.top, r.width, r.height].map(Math.round);
    });
    const [left, top, width, height] = box;
    // The gallery fades out over the frame: the shot that counts is one with the page painted.
    let colours = { red: 0, green: 0, blue: 0 };
    for (let tries = 0; tries < 20 && colours.red + colours.green < 10000; tries++) {
      const shot = readPng(Buffer.from(await b.takeScreenshot(), "base64"));
      colours = countColours({
        width: Math.min(width, shot.width - left),
        height: Math.min(height, shot.height - top),
        at: (x, y) => shot.at(left + x, top + y),
      });
    }
    return { state, ...colours };
  };
  const linked = await show("linker");
  // The picture is 240,000 red pixels; a few dozen can be the app's own chrome passing over the
  // frame as the gallery closes.
  h.assertEqual(linked.state, "failed", "the link does not load in the frame");
  h.assert(linked.red < 500, `the link is not in the frame: ${JSON.stringify(linked)}`);
  h.assert(linked.green > 10000, `the work's own page is shown: ${JSON.stringify(linked)}`);
  const copied = await show("copier");
  h.assertEqual(copied.state, "loaded", "the copy loads in the frame");
  h.assert(copied.red > 20000, `the copy is shown: ${JSON.stringify(copied)}`);

  // On a loaded machine a card's view is now and then taken before the work painted at all (a
  // blank shot, neither red nor green): such a card says nothing of the picture and is made again.
  const card = async (projectDir) => {
    let colours = { red: 0, green: 0 };
    for (let tries = 0; tries < 3 && colours.red + colours.green === 0; tries++) {
      const made = await h.invoke("make_share_card", { projectDir, title: "t", locale: "en" });
      h.assert(made.ok, `the card of ${projectDir}: ${JSON.stringify(made)}`);
      colours = countColours(readPng(await readFile(made.value)));
    }
    return colours;
  };
  const linkedCard = await card(linker);
  h.assertEqual(linkedCard.red, 0, "no red pixel of the link on the share card");
  h.assert(linkedCard.green > 100000, `the work is on its card: ${JSON.stringify(linkedCard)}`);
  const copiedCard = await card(copier);
  h.assert(copiedCard.red > 50000, `the copy is on its card: ${JSON.stringify(copiedCard)}`);
}
