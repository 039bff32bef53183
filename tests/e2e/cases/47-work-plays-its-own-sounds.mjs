// A work's own sounds play to their end, a WAV and an MP3 of its folder, every way a page asks
// for them as the child clicks: new Audio, an <audio> of its markup, <source> children (the
// first missing), setAttribute, a <source> added by the script, a copy made by cloneNode, a new
// address for an element that played another; the page reads the addresses it set. Another
// work's sound (by its address and through a link in the work's folder) and one of the works
// root do not play.
import { mkdir, symlink, utimes, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery } from "../stage.mjs";
import { writeSound } from "../work_files.mjs";

const enc = (p) => p.split("/").map(encodeURIComponent).join("/");
const address = (p) => `asset://localhost/${enc(p)}`;

export default async function (h) {
  const root = h.file("Pebblix");
  const game = `${root}/sound game`;
  await mkdir(`${game}/assets/sfx`, { recursive: true });
  await mkdir(`${game}/audio`, { recursive: true });
  await writeSound(`${game}/assets/sfx/correct.wav`, 0.3, { hz: 660 });
  await writeSound(`${game}/audio/fly.wav`, 0.6, { mp3: `${game}/audio/fly.mp3` });
  await mkdir(`${root}/other`, { recursive: true });
  await writeSound(`${root}/other/boom.wav`, 0.3);
  await writeSound(`${root}/top.wav`, 0.3);
  const now = Math.floor(Date.now() / 1000);
  await utimes(`${root}/other`, now - 600, now - 600);
  await symlink("../other/boom.wav", `${game}/linked.wav`);

  const refused = [
    ["other work", address(`${root}/other/boom.wav`)],
    ["through a link", "linked.wav"],
    ["works root", address(`${root}/top.wav`)],
  ];
  const body = `<h1 id="heading">loading</h1>
<audio id="tag" src="audio/fly.mp3"></audio>
<audio id="sources"><source src="missing.ogg" type="audio/ogg"><source src="assets/sfx/correct.wav" type="audio/wav"></audio>
<button id="go">go</button>
<script>
// How a sound ends: played to its end, refused (an error or a refused play), or not at all.
function outcome(a, start) {
  return new Promise(function (done) {
    var timer = setTimeout(function () { done("stuck at " + a.currentTime); }, 20000);
    function end(how) { clearTimeout(timer); done(how); }
    a.addEventListener("ended", function () { end("ended"); });
    a.addEventListener("error", function () { end("error " + a.error.code); });
    var p = start(a);
    if (p && p.catch) p.catch(function (e) { end("refused " + e.name); });
  });
}
var reads = {};
var tries = [
  ["new Audio wav", function () {
    var a = new Audio("assets/sfx/correct.wav");
    reads.src = a.src; reads.attribute = a.getAttribute("src");
    return outcome(a, function () { return a.play(); }).then(function (how) {
      reads.currentSrc = a.currentSrc; return how; });
  }],
  ["new Audio mp3", function () {
    var a = new Audio("audio/fly.mp3");
    return outcome(a, function () { return a.play(); });
  }],
  ["markup", function () {
    var a = document.getElementById("tag");
    return outcome(a, function () { return a.play(); });
  }],
  ["sources", function () {
    var a = document.getElementById("sources");
    return outcome(a, function () { return a.play(); });
  }],
  ["setAttribute", function () {
    var a = document.createElement("audio");
    a.setAttribute("src", "assets/sfx/correct.wav");
    return outcome(a, function () { return a.play(); });
  }],
  ["source added", function () {
    var a = document.createElement("audio"), s = document.createElement("source");
    s.src = "audio/fly.mp3";
    a.appendChild(s);
    document.body.appendChild(a);
    return outcome(a, function () { return a.play(); });
  }],
  ["cloneNode", function () {
    var a = document.getElementById("tag").cloneNode(true);
    return outcome(a, function () { return a.play(); });
  }],
  ["another address", function () {
    var a = document.getElementById("tag");
    a.src = "assets/sfx/correct.wav";
    return outcome(a, function () { return a.play(); });
  }],
].concat(${JSON.stringify(refused)}.map(function (r) {
  return [r[0], function () {
    var a = new Audio(r[1]);
    return outcome(a, function () { return a.play(); });
  }];
}));
var results = {}, at = 0;
function ready() {
  document.getElementById("heading").textContent =
    at === tries.length ? "done" : "ready " + at;
  if (at === tries.length) window.__result = { results: results, reads: reads, base: location.href };
}
// Each try starts in a click of the child's, as a game's sounds do.
document.getElementById("go").addEventListener("click", function () {
  var t = tries[at];
  document.getElementById("heading").textContent = "playing " + at;
  t[1]().then(function (how) { results[t[0]] = how; at++; ready(); });
});
ready();
</script>`;
  await writeFile(
    `${game}/index.html`,
    `<!doctype html><html><head><meta charset="utf-8"><title>sound game</title></head><body>${body}</body></html>`,
  );

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="sound game"]').click();
  // Into the frame only once the game is on the stage: until then the stage may still be giving
  // the work a frame of its own, and the one found may be gone by the time the driver holds it.
  await h.waitFor(
    async () => (await frameText(b, "#heading")) === "ready 0",
    30000,
    "the game on the stage",
  );
  const rows = await inFrame(b, () => b.execute(() => tries.length));
  for (let i = 0; i <= rows; i++) {
    const want = i === rows ? "done" : `ready ${i}`;
    let last = null;
    await h
      .waitFor(async () => (last = await frameText(b, "#heading")) === want, 30000, want)
      .catch((e) => {
        throw new Error(`${e.message} (${last})`);
      });
    if (i < rows) await inFrame(b, async () => (await b.$("#go")).click());
  }
  const r = await inFrame(b, () => b.execute(() => window.__result));
  const what = JSON.stringify(r);
  for (const name of [
    "new Audio wav",
    "new Audio mp3",
    "markup",
    "sources",
    "setAttribute",
    "source added",
    "cloneNode",
    "another address",
  ])
    h.assertEqual(r.results[name], "ended", `${name} plays to its end: ${what}`);
  for (const [name] of refused)
    h.assert(/^(error 4|refused NotSupportedError)$/.test(r.results[name]), `${name}: ${what}`);
  const own = new URL("assets/sfx/correct.wav", r.base).href;
  h.assertEqual(r.reads.src, own, `src reads the address set: ${what}`);
  h.assertEqual(r.reads.attribute, "assets/sfx/correct.wav", `the attribute as written: ${what}`);
  h.assertEqual(r.reads.currentSrc, own, `currentSrc reads the address set: ${what}`);
}
