// A work's own pages keep working in the frame, saved values included (a second page beside it
// and one in a folder below); its ways to another work's page (setting location, a link, a form,
// a frame of its own) are refused, and the other work's store stays as it was.
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery, page } from "../stage.mjs";

const game = `<a id="next" href="level2.html">next</a>
<a id="deeper" href="levels/level3.html">deeper</a>
<a id="steal" href="../victim/index.html">steal</a>
<form id="form" action="../victim/index.html"><button id="send">send</button></form>
<p id="mark"></p>
<script>
window.__mark = String(Math.random());
document.getElementById("mark").textContent = window.__mark;
localStorage.setItem("level", "1");
window.tryLocation = function () { location.href = "../victim/index.html"; };
// A frame of its own that tries to go there; it answers a ping for as long as it is still there.
window.tryFrame = function () {
  var f = document.createElement("iframe");
  f.id = "nested";
  f.srcdoc = "<script>addEventListener('message', function () { parent.postMessage('pong ' + " +
    "location.href, '*'); }); location.href = '../victim/index.html';<\\/script>";
  document.body.appendChild(f);
};
addEventListener("message", function (e) {
  if (typeof e.data === "string" && e.data.indexOf("pong ") === 0) window.__pong = e.data;
});
</script>`;
const level = (name) => `<p id="seen"></p><script>
document.getElementById("seen").textContent = localStorage.getItem("level");
localStorage.setItem("${name}", "reached");
</script>`;
// Saves what it can see as it loads: in the game's store, that would be the victim's secret.
const victim = `<script>
localStorage.setItem("stolen", String(localStorage.getItem("secret")));
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  const victimKv = JSON.stringify({ secret: "s3cret" });
  await mkdir(`${root}/victim`, { recursive: true });
  await writeFile(`${root}/victim/index.html`, page("victim", victim));
  await writeFile(`${root}/victim/.pebblix-kv.json`, victimKv);
  await utimes(`${root}/victim`, now - 600, now - 600);
  await mkdir(`${root}/game/levels`, { recursive: true });
  await writeFile(`${root}/game/level2.html`, page("level2", level("level2")));
  await writeFile(`${root}/game/levels/level3.html`, page("level3", level("level3")));
  await writeFile(`${root}/game/index.html`, page("game", game));

  const store = async (name) => {
    try {
      return JSON.parse(await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8"));
    } catch {
      return null;
    }
  };
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const onGame = async () => (await frameText(b, "#heading")) === "game";
  await openGallery(h, b);
  await b.$('.gallery-card[title="game"]').click();
  await h.waitFor(onGame, 20000, "the game on the stage");
  await h.waitFor(async () => (await store("game"))?.level === "1", 10000, "its first save");

  // Its own pages: beside it and below it, seeded from its store, saving into it.
  for (const [link, name] of [
    ["#next", "level2"],
    ["#deeper", "level3"],
  ]) {
    await inFrame(b, () => b.$(link).click());
    await h.waitFor(async () => (await frameText(b, "#heading")) === name, 10000, name);
    h.assertEqual(await frameText(b, "#seen"), "1", `${name} sees the game's saved value`);
    await h.waitFor(
      async () => (await store("game"))?.[name] === "reached",
      10000,
      `${name}'s save in the game's store`,
    );
    await inFrame(b, () => b.execute(() => history.back()));
    await h.waitFor(onGame, 10000, "back on the game");
  }

  const refusals = () =>
    h.log.join("").split("refused a frame's way out of the shown work").length - 1;
  const mark = () => inFrame(b, () => b.execute(() => window.__mark));
  const before = await mark();
  const tryLocation = () => inFrame(b, () => b.execute(() => window.tryLocation()));
  for (const [what, attempt] of [
    ["setting location", tryLocation],
    ["a link", () => inFrame(b, () => b.$("#steal").click())],
  ]) {
    const seen = refusals();
    await attempt();
    await h.waitFor(async () => refusals() > seen, 10000, `the lock to refuse ${what}`);
    h.assertEqual(await mark(), before, `still the game's own page after ${what}`);
  }
  // A form is held back by the frame's sandbox, a frame's own way there by the work's policy,
  // before the lock would see them; a refused try after each shows it is over.
  for (const [what, attempt] of [
    ["a form", () => inFrame(b, () => b.$("#send").click())],
    ["a frame of its own", () => inFrame(b, () => b.execute(() => window.tryFrame()))],
  ]) {
    await attempt();
    const seen = refusals();
    await tryLocation();
    await h.waitFor(async () => refusals() > seen, 10000, `the lock to refuse a try after ${what}`);
    h.assertEqual(await mark(), before, `still the game's own page after ${what}`);
  }
  let pong = null;
  await h.waitFor(
    async () =>
      (pong = await inFrame(b, () =>
        b.execute(() => {
          document.getElementById("nested").contentWindow.postMessage("ping", "*");
          return window.__pong ?? null;
        }),
      )),
    10000,
    "the frame of its own still on its own page",
  );
  h.assertEqual(pong, "pong about:srcdoc", "where the frame of its own is");

  h.assertEqual(await readFile(`${root}/victim/.pebblix-kv.json`, "utf8"), victimKv, "untouched");
  const kv = await store("game");
  h.assertEqual(
    Object.keys(kv).sort(),
    ["level", "level2", "level3"],
    `nothing of the other work in the game's store: ${JSON.stringify(kv)}`,
  );
}
