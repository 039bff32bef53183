// A work runs only its own scripts, modules and style sheets: those beside its page (and below) run, in a
// folder whose name holds a ";" and spaces, in a home reached through a link; another work's
// (by its full address, or through a link in its own folder), the works root's and the
// program's own under resources/ do not, and a picture through a link still shows. Every row
// tries the refused file first and its control (the same page's own file) after it.
import { copyFile, mkdir, symlink, utimes, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery } from "../stage.mjs";

const enc = (p) => p.split("/").map(encodeURIComponent).join("/");
const address = (p) => `asset://localhost/${enc(p)}`;
const script = (name) => `(window.__ran = window.__ran || []).push(${JSON.stringify(name)});`;
const sheet = (id) => `#${id} { color: rgb(1, 2, 3); }`;

export default async function (h) {
  // The program's own files lie beside it: a copy of it with a resources folder of its own.
  const bin = h.file("bin");
  await mkdir(`${bin}/resources`, { recursive: true });
  await copyFile(h.binary, `${bin}/pebblix`);
  h.binary = `${bin}/pebblix`;
  await writeFile(`${bin}/resources/app.js`, script("resource"));
  await writeFile(`${bin}/resources/app.css`, sheet("resource"));

  const real = h.file("Pebblix");
  const linkedHome = h.file("home-link");
  await symlink(h.home, linkedHome);
  const root = `${linkedHome}/Pebblix`; // as the program spells it
  const name = "my game; x 'y'";
  const game = `${real}/${name}`;
  const now = Math.floor(Date.now() / 1000);
  await mkdir(`${real}/other`, { recursive: true });
  await writeFile(`${real}/other/index.html`, "<!doctype html><p>other</p>");
  await writeFile(`${real}/other/x.js`, script("other"));
  await writeFile(`${real}/other/s.css`, sheet("other"));
  await writeFile(
    `${real}/other/pic.svg`,
    '<svg xmlns="http://www.w3.org/2000/svg" width="7" height="5"/>',
  );
  await utimes(`${real}/other`, now - 600, now - 600);
  await writeFile(`${real}/top.js`, script("root"));
  await mkdir(`${game}/levels`, { recursive: true });
  await writeFile(`${game}/game.js`, script("game"));
  await writeFile(`${game}/style.css`, sheet("own"));
  await writeFile(`${game}/levels/deep.js`, script("deep"));
  // A module of its own that imports another (as games split into files do), and another work's.
  await writeFile(`${game}/levels/part.mjs`, `export const part = "part";`);
  await writeFile(
    `${game}/levels/mod.js`,
    `import { part } from "./part.mjs"; (window.__ran = window.__ran || []).push("mod", part);`,
  );
  await writeFile(`${real}/other/m.js`, script("othermod"));
  await symlink("../other/x.js", `${game}/linked.js`);
  await symlink("../other/s.css", `${game}/linked.css`);
  await symlink("../other/pic.svg", `${game}/pic.svg`);

  // Each try as the page makes it: a script or style element, settled by its load or error.
  const tries = [
    ["other", "script", address(`${root}/other/x.js`)],
    ["root", "script", address(`${root}/top.js`)],
    ["linked", "script", "linked.js"],
    ["resource", "script", address(`${bin}/resources/app.js`)],
    ["game", "script", "game.js"],
    ["deep", "script", "levels/deep.js"],
    ["othermod", "module", address(`${root}/other/m.js`)],
    ["mod", "module", "levels/mod.js"],
    ["other", "style", address(`${root}/other/s.css`)],
    ["linked", "style", "linked.css"],
    ["resource", "style", address(`${bin}/resources/app.css`)],
    ["own", "style", "style.css"],
  ];
  const body = `<h1 id="heading">loading</h1>
${["other", "linked", "resource", "own"].map((id) => `<p id="${id}">${id}</p>`).join("")}
<img id="pic" src="pic.svg">
<script>
var tries = ${JSON.stringify(tries)};
var settled = {};
function next(i) {
  if (i === tries.length) {
    var seen = {};
    ["other", "linked", "resource", "own"].forEach(function (id) {
      seen[id] = getComputedStyle(document.getElementById(id)).color === "rgb(1, 2, 3)";
    });
    window.__result = { ran: (window.__ran || []).slice().sort(), styled: seen, settled: settled,
      pic: document.getElementById("pic").naturalWidth };
    document.getElementById("heading").textContent = "done";
    return;
  }
  var t = tries[i];
  var el = document.createElement(t[1] === "style" ? "link" : "script");
  if (t[1] === "module") el.type = "module";
  if (t[1] === "style") { el.rel = "stylesheet"; el.href = t[2]; } else el.src = t[2];
  el.onload = function () { settled[t[1] + " " + t[0]] = "load"; next(i + 1); };
  el.onerror = function () { settled[t[1] + " " + t[0]] = "error"; next(i + 1); };
  document.head.appendChild(el);
}
addEventListener("load", function () { next(0); });
</script>`;
  await writeFile(
    `${game}/index.html`,
    `<!doctype html><html><head><meta charset="utf-8"><title>game</title></head><body>${body}</body></html>`,
  );

  const b = await h.launch({ env: { LANGUAGE: "en", HOME: linkedHome } });
  await openGallery(h, b);
  await b.$(`.gallery-card[title="${name}"]`).click();
  await h.waitFor(async () => (await frameText(b, "#heading")) === "done", 20000, "the tries");
  const r = await inFrame(b, () => b.execute(() => window.__result));
  h.assertEqual(
    r.ran,
    ["deep", "game", "mod", "part"],
    `only the work's own scripts and modules run: ${JSON.stringify(r)}`,
  );
  h.assertEqual(
    ["other", "linked", "resource", "own"].filter((id) => r.styled[id]),
    ["own"],
    `only the work's own style sheet applies: ${JSON.stringify(r)}`,
  );
  for (const [who, kind] of tries) {
    const own = ["game", "deep", "mod", "own"].includes(who);
    h.assertEqual(r.settled[`${kind} ${who}`], own ? "load" : "error", `${kind} of ${who}`);
  }
  h.assertEqual(r.pic, 7, "a picture through a link still shows");
}
