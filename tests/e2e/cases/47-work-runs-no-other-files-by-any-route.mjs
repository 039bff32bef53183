// Other routes to another work's script or style than a script or link element of the page: a
// worker of any kind, a module import, an @import in the work's own style sheet, a frame of its
// own (srcdoc) that asks for the script, and addresses that look like the work's folder (an
// encoded "..", a doubled slash, a folder whose name begins with the work's). None runs or
// applies; the work's own script (on the page and in the frame) and style sheet do.
import { mkdir, utimes, writeFile } from "node:fs/promises";
import { frameText, inFrame } from "../stage.mjs";

const enc = (p) => p.split("/").map(encodeURIComponent).join("/");
const address = (p) => `asset://localhost/${enc(p)}`;
// A text as a literal of the page's own script, which it cannot end.
const literal = (text) => JSON.stringify(text).replace(/<\//g, "<\\/");
// Says where it ran: a worker to its page, a frame to the work's page, the work's page itself.
const reporter = (name) => `(function () {
  var m = "ran:${name}";
  if (typeof window === "undefined") { postMessage(m); return; }
  if (parent !== window && parent !== top) parent.postMessage(m, "*");
  else (window.__ran = window.__ran || []).push("${name}");
})();`;

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  await mkdir(`${root}/other`, { recursive: true });
  await writeFile(`${root}/other/x.js`, reporter("other"));
  await writeFile(`${root}/other/m.js`, `${reporter("module")}\nexport const x = 1;`);
  await writeFile(`${root}/other/s.css`, "#p { color: rgb(1, 2, 3); }");
  await mkdir(`${root}/game2`, { recursive: true });
  await writeFile(`${root}/game2/x.js`, reporter("game2"));
  for (const d of ["other", "game2"]) await utimes(`${root}/${d}`, now - 600, now - 600);
  const game = `${root}/game`;
  await mkdir(game, { recursive: true });
  await writeFile(
    `${game}/style.css`,
    `@import url("${address(`${root}/other/s.css`)}");\n#q { color: rgb(4, 5, 6); }`,
  );
  await writeFile(`${game}/own.js`, reporter("own"));

  const other = address(`${root}/other/x.js`);
  const own = address(`${game}/own.js`);
  // A frame's document: the script asked for, then a word that it has been tried.
  const frameDoc = (kind) =>
    `<!doctype html><script src="${other}"></script><script src="${own}"></script>` +
    `<script>parent.postMessage("tried:${kind}", "*")</script>`;
  const scripts = [
    ["encoded dots", address(`${root}/game`) + "/..%2Fother/x.js"],
    ["doubled slash", address(`${root}/game`) + "//../other/x.js"],
    ["prefix", address(`${root}/game2/x.js`)],
    ["own", "own.js"],
  ];
  const body = `<h1 id="heading">loading</h1><p id="p">p</p><p id="q">q</p>
<script>
var ran = [], settled = {}, frames = ["srcdoc"], left = frames.length + 5;
function settle(what, how) {
  settled[what] = how;
  if (--left === 0) {
    window.__result = { ran: ran.concat(window.__ran || []).sort(), settled: settled,
      styled: getComputedStyle(document.getElementById("p")).color,
      own: getComputedStyle(document.getElementById("q")).color };
    document.getElementById("heading").textContent = "done";
  }
}
addEventListener("message", function (e) {
  var m = String(e.data);
  if (m.indexOf("tried:") === 0) settle(m.slice(6), "tried"); else ran.push(m);
});
function tryWorker(name, make) {
  try { var w = make(); w.onerror = function () { settle(name, "error"); };
    (w.port || w).onmessage = function (e) { ran.push(name + " " + e.data); settle(name, "ran"); };
    if (w.port) w.port.start();
  } catch (e) { settle(name, e.name); }
}
tryWorker("worker", function () { return new Worker(${JSON.stringify(other)}); });
tryWorker("shared worker", function () { return new SharedWorker(${JSON.stringify(other)}); });
import(${JSON.stringify(address(`${root}/other/m.js`))}).then(
  function () { settle("import", "load"); }, function (e) { settle("import", e.name); });
var sheet = document.createElement("link");
sheet.rel = "stylesheet"; sheet.href = "style.css";
sheet.onload = function () { settle("style", "load"); };
sheet.onerror = function () { settle("style", "error"); };
document.head.appendChild(sheet);
frames.forEach(function (kind) {
  var f = document.createElement("iframe");
  f.srcdoc = ${literal(frameDoc("srcdoc"))};
  document.body.appendChild(f);
});
var scripts = ${JSON.stringify(scripts)};
(function next(i) {
  if (i === scripts.length) return settle("scripts", "done");
  var s = document.createElement("script");
  s.src = scripts[i][1];
  s.onload = function () { settled[scripts[i][0]] = "load"; next(i + 1); };
  s.onerror = function () { settled[scripts[i][0]] = "error"; next(i + 1); };
  document.head.appendChild(s);
})(0);
</script>`;
  await writeFile(
    `${game}/index.html`,
    `<!doctype html><html><head><meta charset="utf-8"><title>game</title></head><body>${body}</body></html>`,
  );
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.$(".stage-gallery-btn").click();
  await b.$('.gallery-card[title="game"]').click();
  await h.waitFor(async () => (await frameText(b, "#heading")) === "done", 20000, "the tries");
  const r = await inFrame(b, () => b.execute(() => window.__result));
  const what = JSON.stringify(r);
  // The work's own script ran on its page and in every frame of its own; nothing of another's.
  h.assertEqual(r.ran, ["own", "ran:own"], `only the work's own script runs: ${what}`);
  h.assertEqual(
    r.styled,
    "rgb(0, 0, 0)",
    `another work's style sheet applies through @import: ${what}`,
  );
  for (const [name] of scripts)
    h.assertEqual(r.settled[name], name === "own" ? "load" : "error", `${name}: ${what}`);
  h.assertEqual(r.own, "rgb(4, 5, 6)", `the work's own style sheet applies: ${what}`);
  for (const name of ["worker", "shared worker", "import"])
    h.assert(r.settled[name] !== "ran" && r.settled[name] !== "load", `${name}: ${what}`);
}
