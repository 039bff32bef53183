// A work uses what lies in its own folder as a page of its kind does: its fonts (TrueType, WOFF
// and WOFF2, by @font-face and by new FontFace), a sub-page of its own in a frame (which runs
// under the same policy and saves into the same work's store), and its data files (by fetch and
// by XHR). Another work's font, page and data file stay refused, and so do the works root's and
// the network, by every address form other cases try for scripts: the full address, an encoded
// "..", a doubled slash, a literal "..", a folder whose name begins with the work's, the older
// one-component form, a link in the work's folder.
import { copyFile, mkdir, readFile, symlink, utimes, writeFile } from "node:fs/promises";
import { listen } from "../listener.mjs";
import { frameText, inFrame, openGallery } from "../stage.mjs";
import { SYSTEM_TTF, writeFonts } from "../work_files.mjs";

const enc = (p) => p.split("/").map(encodeURIComponent).join("/");
const address = (p) => `asset://localhost/${enc(p)}`;

export default async function (h) {
  const { seen, net, close } = await listen();
  try {
    await run(h, net);
    h.assertEqual(seen, [], "nothing reached the network");
  } finally {
    close();
  }
}

async function run(h, net) {
  const root = h.file("Pebblix");
  const game = `${root}/game`;
  await mkdir(`${game}/fonts`, { recursive: true });
  await mkdir(`${game}/data`, { recursive: true });
  await writeFonts(`${game}/fonts`, "mono");
  await writeFile(`${game}/levels.json`, JSON.stringify({ who: "own", levels: [1, 2, 3] }));
  await writeFile(`${game}/data/questions.json`, JSON.stringify({ who: "own questions" }));
  for (const d of ["other", "game2"]) {
    await mkdir(`${root}/${d}`, { recursive: true });
    await writeFile(`${root}/${d}/x.json`, JSON.stringify({ who: d }));
    await copyFile(SYSTEM_TTF, `${root}/${d}/f.ttf`);
    await writeFile(
      `${root}/${d}/page.html`,
      `<!doctype html><script>top.postMessage("ran:${d}", "*"); parent.postMessage("ran:${d}", "*")</script>`,
    );
  }
  await writeFile(`${root}/top.json`, JSON.stringify({ who: "root" }));
  await writeFile(
    `${root}/top.html`,
    `<!doctype html><script>parent.postMessage("ran:root", "*")</script>`,
  );
  const now = Math.floor(Date.now() / 1000);
  for (const d of ["other", "game2"]) await utimes(`${root}/${d}`, now - 600, now - 600);
  await symlink("../other/x.json", `${game}/linked.json`);
  await symlink("../other/f.ttf", `${game}/fonts/linked.ttf`);

  const own = address(game);
  const otherJson = `${root}/other/x.json`;
  const reads = [
    ["own", "levels.json"],
    ["own below", "data/questions.json"],
    ["other work", address(otherJson)],
    ["encoded dots", `${own}/..%2Fother/x.json`],
    ["doubled slash", `${own}//../other/x.json`],
    ["literal dots", `${own}/../other/x.json`],
    ["prefix", address(`${root}/game2/x.json`)],
    ["one component", `asset://localhost/${encodeURIComponent(otherJson)}`],
    ["link", "linked.json"],
    ["root", address(`${root}/top.json`)],
    ["network", `${net}/x.json`],
  ];
  const fonts = [
    ["OwnTtf", "url(fonts/mono.ttf)"],
    ["OwnWoff", "url(fonts/mono.woff) format('woff')"],
    ["OwnWoff2", "url(fonts/mono.woff2) format('woff2')"],
    ["OtherFont", `url(${address(`${root}/other/f.ttf`)})`],
    ["LinkedFont", "url(fonts/linked.ttf)"],
    ["NetFont", `url(${net}/f.ttf)`],
  ];
  const frames = [
    ["other work", address(`${root}/other/page.html`)],
    ["prefix", address(`${root}/game2/page.html`)],
    ["root", address(`${root}/top.html`)],
    ["own", "changelog.html"],
  ];
  // The page's reads, the same for the page and its sub-page.
  const readsScript = `
var reads = ${JSON.stringify(reads)};
function byFetch(url) {
  return fetch(url).then(function (r) { return r.ok ? r.json() : "status " + r.status; })
    .then(function (j) { return typeof j === "string" ? j : j.who; },
          function (e) { return "refused " + e.name; });
}
function byXhr(url) {
  return new Promise(function (done) {
    var x = new XMLHttpRequest();
    try { x.open("GET", url); } catch (e) { return done("refused " + e.name); }
    x.responseType = "json";
    x.onload = function () { done(x.status === 200 && x.response ? x.response.who : "status " + x.status); };
    x.onerror = function () { done("refused error"); };
    try { x.send(); } catch (e) { done("refused " + e.name); }
  });
}
function readAll() {
  var out = {};
  return reads.reduce(function (p, r) {
    return p.then(function () { return byFetch(r[1]); }).then(function (v) { out["fetch " + r[0]] = v; })
      .then(function () { return byXhr(r[1]); }).then(function (v) { out["xhr " + r[0]] = v; });
  }, Promise.resolve()).then(function () { return out; });
}`;
  await writeFile(
    `${game}/changelog.html`,
    `<!doctype html><html><head><meta charset="utf-8"></head><body><p>changes</p><script>${readsScript}
localStorage.setItem("fromSub", "saved by the sub-page");
readAll().then(function (out) { parent.postMessage({ sub: JSON.stringify(out) }, "*"); });
</script></body></html>`,
  );
  const body = `<h1 id="heading">loading</h1>
<style>${fonts.map(([name, src]) => `@font-face { font-family: ${name}; src: ${src}; }`).join("\n")}</style>
${fonts.map(([name]) => `<span id="w-${name}" style="font: 20px ${name}, serif">iiiiiiii</span><span id="m-${name}" style="font: 20px ${name}, serif">MMMMMMMM</span><br>`).join("")}
<script>${readsScript}
var fonts = ${JSON.stringify(fonts)}, frames = ${JSON.stringify(frames)};
var result = { fonts: {}, faces: {}, frames: {} };
function fontOf(name) {
  return document.fonts.load("20px " + name).then(function (list) { return list.length; },
    function (e) { return "refused " + e.name; }).then(function (n) {
      var w = document.getElementById("w-" + name).offsetWidth;
      var m = document.getElementById("m-" + name).offsetWidth;
      result.fonts[name] = { loaded: n, monospaced: w === m };
    });
}
function face(name, src) {
  var f = new FontFace(name, src);
  return f.load().then(function () { result.faces[name] = f.status; },
    function (e) { result.faces[name] = "refused " + e.name; });
}
var heard = [], sub = null;
addEventListener("message", function (e) {
  if (e.data && e.data.sub) sub = JSON.parse(e.data.sub);
  else heard.push(String(e.data));
});
function frame(name, src) {
  return new Promise(function (done) {
    var f = document.createElement("iframe");
    f.onload = function () {
      // A message posted before the load comes before this one.
      var mark = "mark:" + name;
      addEventListener("message", function on(e) {
        if (e.data !== mark) return;
        removeEventListener("message", on);
        done();
      });
      postMessage(mark, "*");
    };
    f.src = src;
    document.body.appendChild(f);
  });
}
function until(check) {
  return new Promise(function (done) {
    (function again() { if (check()) done(); else setTimeout(again, 50); })();
  });
}
addEventListener("load", function () {
  fonts.reduce(function (p, f) { return p.then(function () { return fontOf(f[0]); }); }, Promise.resolve())
    .then(function () { return face("FaceOwn", "url(fonts/mono.woff2)"); })
    .then(function () { return face("FaceOther", "url(${address(`${root}/other/f.ttf`)})"); })
    .then(readAll).then(function (out) { result.reads = out; })
    .then(function () {
      return frames.reduce(function (p, f) { return p.then(function () { return frame(f[0], f[1]); }); },
        Promise.resolve());
    })
    .then(function () { return until(function () { return sub !== null; }); })
    .then(function () {
      result.heard = heard.filter(function (m) { return m.indexOf("ran:") === 0; });
      result.sub = sub;
      window.__result = result;
      document.getElementById("heading").textContent = "done";
    });
});
</script>`;
  await writeFile(
    `${game}/index.html`,
    `<!doctype html><html><head><meta charset="utf-8"><title>game</title></head><body>${body}</body></html>`,
  );

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="game"]').click();
  await h.waitFor(async () => (await frameText(b, "#heading")) === "done", 60000, "the tries");
  const r = await inFrame(b, () => b.execute(() => window.__result));
  const what = JSON.stringify(r);

  for (const [name] of fonts) {
    const mine = name.startsWith("Own");
    h.assertEqual(
      r.fonts[name].monospaced,
      mine,
      `${name} ${mine ? "applies" : "does not"}: ${what}`,
    );
  }
  h.assertEqual(r.faces.FaceOwn, "loaded", `new FontFace of its own folder: ${what}`);
  h.assert(r.faces.FaceOther.startsWith("refused"), `new FontFace of another work: ${what}`);

  for (const [who, out] of [
    ["page", r.reads],
    ["sub-page", r.sub],
  ])
    for (const [name] of reads)
      for (const how of ["fetch", "xhr"]) {
        const got = out[`${how} ${name}`];
        if (name === "own") h.assertEqual(got, "own", `${who} ${how} ${name}: ${what}`);
        else if (name === "own below")
          h.assertEqual(got, "own questions", `${who} ${how} ${name}: ${what}`);
        else h.assert(/^(refused|status)/.test(got), `${who} ${how} ${name} refused: ${what}`);
      }

  h.assertEqual(r.heard, [], `no other work's or the root's page runs in a frame: ${what}`);
  // The sub-page's save is kept in the work's store.
  await h.waitFor(
    async () =>
      JSON.parse(await readFile(`${game}/.pebblix-kv.json`, "utf8")).fromSub ===
      "saved by the sub-page",
    10000,
    "the sub-page's save in the work's store",
  );
}
