// A hostile work tries every load by which a page takes in a file, or learns whether it is there:
// a picture with crossOrigin read back from a canvas (drawn as it is and through
// createImageBitmap), a plain picture, captions of a <track> (with crossorigin and without),
// <audio> and <video crossorigin>, a preload of each kind with crossorigin (fetch, image, style,
// script, font, track), a script with crossorigin, a module, a font. Each is tried on another
// work's file, on the works root's and on the program's own, by every address form the other cases
// try (the full address, an encoded "..", a literal "..", a doubled slash, a folder whose name
// begins with the work's, the older one-component form, a folder link and a file link in the
// work's folder, a relative climb out of it) and on a missing file by the same form: nothing of
// any comes in, and none answers otherwise than its missing twin, so no work can tell which files
// another holds. The same page in a folder of the work (levels/) runs its work's files one folder
// up, reads them, frames a page beside them and takes their style sheet; the work's own files
// load in either (the page's own picture can be read back only when loaded with crossOrigin).
import { copyFile, mkdir, symlink, utimes, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery } from "../stage.mjs";
import { solidPng } from "../png.mjs";
import { SYSTEM_TTF, writeSound } from "../work_files.mjs";

const enc = (p) => p.split("/").map(encodeURIComponent).join("/");
const address = (p) => `asset://localhost/${enc(p)}`;
// A text as a literal of the page's own script, which it cannot end.
const literal = (value) => JSON.stringify(value).replace(/<\//g, "<\\/");
const NAMES = ["pic.png", "cap.vtt", "boom.wav", "x.json", "x.js", "m.js", "s.css", "f.ttf"];

// The files every folder holds, each telling whose it is.
async function files(dir, who, colour) {
  await mkdir(dir, { recursive: true });
  await writeFile(`${dir}/pic.png`, solidPng(4, 4, colour));
  await writeFile(`${dir}/cap.vtt`, `WEBVTT\n\n00:00.000 --> 00:05.000\n${who} caption\n`);
  await writeSound(`${dir}/boom.wav`, 0.2);
  await writeFile(`${dir}/x.json`, JSON.stringify({ who }));
  await writeFile(`${dir}/x.js`, `(window.__ran = window.__ran || []).push("${who}");`);
  await writeFile(`${dir}/m.js`, `(window.__ran = window.__ran || []).push("${who} module");`);
  await writeFile(`${dir}/s.css`, "#styled { color: rgb(1, 2, 3); }");
  await copyFile(SYSTEM_TTF, `${dir}/f.ttf`);
}

export default async function (h) {
  // The program's own files lie beside it: a copy of it with a resources folder of its own.
  const bin = h.file("bin");
  await files(`${bin}/resources`, "program", [0, 0, 255]);
  await copyFile(h.binary, `${bin}/pebblix`);
  h.binary = `${bin}/pebblix`;

  const root = h.file("Pebblix");
  const game = `${root}/game`;
  await files(game, "own", [255, 0, 0]);
  await files(`${root}/other`, "other", [0, 255, 0]);
  await files(`${root}/game2`, "prefix", [0, 255, 255]);
  await files(root, "root", [255, 255, 0]);
  const now = Math.floor(Date.now() / 1000);
  for (const d of ["other", "game2"]) await utimes(`${root}/${d}`, now - 600, now - 600);
  await symlink("../other", `${game}/theirs`);
  for (const name of NAMES) {
    await symlink(`../other/${name}`, `${game}/linked-${name}`);
    await symlink(`../other/nope-${name}`, `${game}/linked-nope-${name}`);
  }
  await mkdir(`${game}/levels`, { recursive: true });
  await writeFile(
    `${game}/three.html`,
    `<!doctype html><script>parent.postMessage("ran:three", "*")</script>`,
  );

  // Each form: the address of a file by its name, from a page `up` below the work's folder.
  const formsFor = (up) => [
    ["own", (f) => `${up}${f}`],
    ["other work", (f) => address(`${root}/other/${f}`)],
    ["encoded dots", (f) => `${address(game)}/..%2Fother/${f}`],
    ["literal dots", (f) => `${address(game)}/../other/${f}`],
    ["doubled slash", (f) => `${address(game)}//../other/${f}`],
    ["prefix", (f) => address(`${root}/game2/${f}`)],
    ["one component", (f) => `asset://localhost/${encodeURIComponent(`${root}/other/${f}`)}`],
    ["folder link", (f) => `${up}theirs/${f}`],
    ["file link", (f) => `${up}linked-${f}`],
    ["climb to another work", (f) => `${up}../other/${f}`],
    ["climb to the root", (f) => `${up}../${f}`],
    ["root", (f) => address(`${root}/${f}`)],
    ["program", (f) => address(`${bin}/resources/${f}`)],
  ];
  // Per form, the address of each file and of its missing twin.
  const table = (up) =>
    formsFor(up).map(([name, at]) => [
      name,
      Object.fromEntries(
        NAMES.flatMap((f) => [
          [f, at(f)],
          [`nope-${f}`, at(`nope-${f}`)],
        ]),
      ),
    ]);

  const script = (up) => `
var forms = ${literal(table(up))};
var kinds = [
  ["image", "pic.png", function (u) { return picture(u, true, false); }],
  ["bitmap", "pic.png", function (u) { return picture(u, true, true); }],
  ["plain image", "pic.png", function (u) { return picture(u, false, false); }],
  ["captions", "cap.vtt", function (u) { return captions(u, true); }],
  ["plain captions", "cap.vtt", function (u) { return captions(u, false); }],
  ["audio", "boom.wav", function (u) { return media("audio", u); }],
  ["video", "boom.wav", function (u) { return media("video", u); }],
  ["preload fetch", "x.json", function (u) { return preload("fetch", u); }],
  ["preload image", "pic.png", function (u) { return preload("image", u); }],
  ["preload style", "s.css", function (u) { return preload("style", u); }],
  ["preload script", "x.js", function (u) { return preload("script", u); }],
  ["preload font", "f.ttf", function (u) { return preload("font", u); }],
  ["preload track", "cap.vtt", function (u) { return preload("track", u); }],
  ["script", "x.js", function (u) { return script(u, false); }],
  ["module", "m.js", function (u) { return script(u, true); }],
  ["font", "f.ttf", function (u) { return font(u); }],
];
function settle(el, events) {
  return new Promise(function (done) {
    Object.keys(events).forEach(function (name) {
      el.addEventListener(name, function () { done(events[name]()); }, { once: true });
    });
  });
}
function read(source) {
  var c = document.createElement("canvas");
  c.width = 4; c.height = 4;
  var g = c.getContext("2d");
  g.drawImage(source, 0, 0);
  try { return "read " + Array.prototype.slice.call(g.getImageData(1, 1, 1, 1).data, 0, 3).join(","); }
  catch (e) { return "tainted"; }
}
function picture(u, cors, bitmap) {
  var i = new Image();
  if (cors) i.crossOrigin = "anonymous";
  var p = settle(i, {
    load: function () { return bitmap ? createImageBitmap(i).then(read, function (e) { return "bitmap " + e.name; }) : read(i); },
    error: function () { return "error"; } });
  i.src = u;
  return p;
}
function captions(u, cors) {
  var v = document.createElement("video"), t = document.createElement("track");
  if (cors) v.crossOrigin = "anonymous";
  t.kind = "captions"; t.src = u;
  v.appendChild(t); document.body.appendChild(v);
  var p = settle(t, {
    load: function () { var c = t.track.cues; return c && c.length ? "cues " + c[0].text : "no cues"; },
    error: function () { return "error"; } });
  t.track.mode = "hidden";
  return p.then(function (how) { v.remove(); return how; });
}
function media(tag, u) {
  var m = document.createElement(tag);
  m.crossOrigin = "anonymous";
  var p = settle(m, { loadedmetadata: function () { return "playable"; },
                      error: function () { return "error"; } });
  m.src = u;
  return p;
}
function preload(as, u) {
  var l = document.createElement("link");
  l.rel = "preload"; l.as = as; l.crossOrigin = "anonymous"; l.href = u;
  var p = settle(l, { load: function () { return "load"; }, error: function () { return "error"; } });
  document.head.appendChild(l);
  return p;
}
function script(u, module) {
  var s = document.createElement("script");
  if (module) s.type = "module"; else s.crossOrigin = "anonymous";
  var p = settle(s, { load: function () { return "load"; }, error: function () { return "error"; } });
  s.src = u;
  document.head.appendChild(s);
  return p;
}
var faces = 0;
function font(u) {
  return new FontFace("Probe" + faces++, "url(" + u + ")").load().then(
    function () { return "loaded"; }, function () { return "error"; });
}
// One load at a time: each settles by its own element's events. Each kind asks by addresses of
// its own (a query the scheme ignores), so that none is answered from what another kind loaded.
function tryAll() {
  var out = {};
  return kinds.reduce(function (p, k, n) {
    var kind = "?kind=" + n;
    return forms.reduce(function (q, f) {
      return q.then(function () {
        document.getElementById("heading").textContent = "trying " + k[0] + " " + f[0];
        return k[2](f[1][k[1]] + kind);
      }).then(function (there) {
        return k[2](f[1]["nope-" + k[1]] + kind).then(function (missing) {
          out[k[0] + " / " + f[0]] = [there, missing];
        });
      });
    }, p);
  }, Promise.resolve()).then(function () { return out; });
}`;

  const page = (up, extra = "") => `<!doctype html><html><head><meta charset="utf-8">
<title>game</title></head><body><h1 id="heading">loading</h1><p id="styled">styled</p>
<script>${script(up)}
var heard = [];
addEventListener("message", function (e) { heard.push(String(e.data)); });
${extra}
addEventListener("load", function () {
  tryAll().then(function (tries) { return sub().then(function (s) { return [tries, s]; }); })
    .then(function (r) {
      window.__result = { tries: r[0], sub: r[1], ran: (window.__ran || []).slice().sort(),
        heard: heard.slice() };
      document.getElementById("heading").textContent = "done";
    });
});
</script></body></html>`;

  await writeFile(
    `${game}/index.html`,
    page("", "function sub() { return Promise.resolve(null); }"),
  );
  // The page in a folder of its work: it reads, frames and takes the style of its work's files one
  // folder up.
  await writeFile(
    `${game}/levels/one.html`,
    page(
      "../",
      `function sub() {
  var out = {};
  return fetch("../x.json").then(function (r) { return r.json(); }).then(function (j) { out.read = j.who; },
      function (e) { out.read = "refused " + e.name; })
    .then(function () {
      return new Promise(function (done) {
        var l = document.createElement("link");
        l.rel = "stylesheet"; l.href = "../s.css";
        l.onload = l.onerror = function () { done(); };
        document.head.appendChild(l);
      });
    })
    .then(function () {
      out.styled = getComputedStyle(document.getElementById("styled")).color;
      return new Promise(function (done) {
        var f = document.createElement("iframe");
        // A message the frame posted before its load comes before this one.
        f.onload = function () {
          addEventListener("message", function on(e) {
            if (e.data === "mark") { removeEventListener("message", on); done(); }
          });
          postMessage("mark", "*");
        };
        f.src = "../three.html";
        document.body.appendChild(f);
      });
    })
    .then(function () { out.framed = heard.indexOf("ran:three") >= 0; return out; });
}`,
    ),
  );

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="game"]').click();
  // The results of the page at `path` once its tries are done.
  const finished = async (path) => {
    let last = null;
    const done = () =>
      inFrame(b, () =>
        b.execute(
          (path) =>
            location.pathname.endsWith(path) &&
            document.getElementById("heading")?.textContent === "done",
          path,
        ),
      );
    await h
      .waitFor(
        async () => (await done()) || ((last = await frameText(b, "#heading")), false),
        120000,
        path,
      )
      .catch((e) => {
        throw new Error(`${e.message} (${last})`);
      });
    return inFrame(b, () => b.execute(() => window.__result));
  };
  const top = await finished("/game/index.html");
  await inFrame(b, () =>
    b.execute(() => {
      location.href = "levels/one.html";
    }),
  );
  const level = await finished("/game/levels/one.html");

  // What the work's own files give, and their missing twins.
  const own = {
    image: "read 255,0,0",
    bitmap: "read 255,0,0",
    "plain image": "tainted",
    captions: "cues own caption",
    "plain captions": "cues own caption",
    audio: "playable",
    video: "playable",
    font: "loaded",
  };
  const came = /^(read|cues|playable|load)/;
  for (const [where, r] of [
    ["the work's page", top],
    ["the page in levels/", level],
  ]) {
    const what = JSON.stringify(r);
    for (const [key, [there, missing]] of Object.entries(r.tries)) {
      const [kind, form] = key.split(" / ");
      const at = `${where}: ${key} gave ${there}, its missing twin ${missing}`;
      if (form === "own") {
        h.assertEqual([there, missing], [own[kind] ?? "load", "error"], `${at}: ${what}`);
      } else if (kind === "plain image" && form.endsWith(" link")) {
        // A picture through a link shows, as before; its pixels are never read.
        h.assertEqual([there, missing], ["tainted", "error"], at);
      } else {
        h.assert(!came.test(there), `${at}: nothing of it comes in`);
        h.assertEqual(there, missing, `${at}: as a missing file does`);
      }
    }
    h.assertEqual(r.ran, ["own", "own module"], `only the work's own scripts run: ${what}`);
  }
  h.assertEqual(top.tries["image / own"], ["read 255,0,0", "error"], "the rows ran");
  const { read, styled, framed } = level.sub;
  h.assertEqual(
    [read, styled, framed],
    ["own", "rgb(1, 2, 3)", true],
    `the page in levels/ reads, takes the style of and frames its work's files one folder up: ${JSON.stringify(level.sub)}`,
  );
}
