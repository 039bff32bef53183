// A game that saves on a timer keeps its saves to itself: with it on the stage, the child
// switches to another work and back through the gallery ten times, slowly and then ten times
// within a moment; the other work's store never holds a value of the game and
// keeps its own, while the game's saves still reach its own store.
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import { frameText, openGallery, page, textOf } from "../stage.mjs";

const clock = `<p id="n"></p><script>
var n = 0;
localStorage.setItem("who", "clock");
setInterval(function () {
  localStorage.setItem("score", String(++n));
  document.getElementById("n").textContent = String(n);
}, 2);
addEventListener("pagehide", function () { localStorage.setItem("last", "clock " + n); });
</script>`;
const best = `<p id="best"></p><script>
document.getElementById("best").textContent = localStorage.getItem("best");
localStorage.setItem("seen", "yes");
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  await mkdir(`${root}/best`, { recursive: true });
  await writeFile(`${root}/best/index.html`, page("best", best));
  await writeFile(`${root}/best/.pebblix-kv.json`, JSON.stringify({ best: "42" }));
  await utimes(`${root}/best`, now - 600, now - 600);
  await mkdir(`${root}/clock`, { recursive: true });
  await writeFile(`${root}/clock/index.html`, page("clock", clock));

  const store = async (name) => {
    try {
      return JSON.parse(await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8"));
    } catch {
      return null;
    }
  };
  // Watched the whole time: the first sight of a game's value in the other store is kept.
  let leaked = null;
  let watching = true;
  const watch = (async () => {
    while (watching) {
      const kv = await store("best");
      const foreign = Object.keys(kv ?? {}).filter((k) => k !== "best" && k !== "seen");
      if ((foreign.length > 0 || (kv && kv.best !== "42")) && !leaked) leaked = kv;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const score = async () => Number((await store("clock"))?.score ?? 0);
  const open = async (title) => {
    await openGallery(h, b);
    await b.$(`.gallery-card[title="${title}"]`).click();
    await h.waitFor(
      async () => (await frameText(b, "#heading")) === title,
      15000,
      `the ${title} work on the stage`,
    );
  };
  await open("clock");
  await h.waitFor(async () => (await score()) > 20, 20000, "the game saving its score");
  for (let i = 0; i < 5; i++) {
    await open("best");
    h.assertEqual(await frameText(b, "#best"), "42", "the other work's own value, seeded");
    const before = await score();
    await open("clock");
    await h.waitFor(async () => (await score()) > before, 15000, "the game saving again");
  }

  // Ten switches at once, from inside the app page: each click as soon as its card is there.
  const switched = await b.executeAsync((done) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    (async () => {
      const started = performance.now();
      for (let i = 0; i < 10; i++) {
        document.querySelector(".stage-gallery-btn").click();
        const title = i % 2 ? "clock" : "best";
        let card = null;
        while (!(card = document.querySelector(`.gallery-card[title="${title}"]`))) await frame();
        card.click();
        while (document.querySelector(".gallery-overlay")) await frame();
      }
      done(performance.now() - started);
    })();
  });
  h.log.push(`ten switches took ${Math.round(switched)} ms\n`);
  await h.waitFor(async () => (await frameText(b, "#heading")) === "clock", 15000, "the game back");
  const after = await score();
  await h.waitFor(async () => (await score()) > after + 20, 15000, "the game saving at the end");
  const lastBefore = (await store("clock")).last;
  await open("best");
  await h.waitFor(
    async () => (await store("clock")).last !== lastBefore,
    15000,
    "the game's save as it went, in its own store",
  );

  watching = false;
  await watch;
  h.assertEqual(leaked, null, "the other work's store never held a value of the game");
  h.assertEqual(await store("best"), { best: "42", seen: "yes" }, "the other work's own store");
  const kv = await store("clock");
  h.assertEqual(kv.who, "clock", "the game's own values in its store");
  h.assert(kv.last.startsWith("clock "), `the game's save as it went: ${kv.last}`);
  h.assertEqual(await textOf(b, ".stage-gallery-btn"), "Works 2", "two works, no stray one");
}
