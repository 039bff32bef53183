// A work under the works root comes through the asset scheme: in a sandboxed frame, with its
// policy as a header and its shim in the page, showing its own picture by a relative address;
// byte ranges, "..", and files outside are answered as they should be.
import { mkdir, writeFile } from "node:fs/promises";

const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);
// Its own style and script beside it, as the agent may write them, apply too.
const body = `<link rel="stylesheet" href="style.css"><body><img src="pic.png"
  onload="parent.postMessage('img-ok', '*')" onerror="parent.postMessage('img-failed', '*')">
  <script src="game.js"></script></body></html>`;
const STYLE = "body { color: rgb(1, 2, 3); }";
const SCRIPT = `addEventListener("load", function () {
  parent.postMessage("files-" + getComputedStyle(document.body).color, "*");
});`;
// The policy tag pages were given before a work's own pictures were allowed.
const EARLIER_TAG = `<meta http-equiv="Content-Security-Policy" content="default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src 'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'unsafe-inline';">`;

export default async function (h) {
  const dir = h.file("Pebblix", "e2e-game");
  const old = h.file("Pebblix", "e2e-old");
  await mkdir(dir, { recursive: true });
  await mkdir(old, { recursive: true });
  await writeFile(`${dir}/index.html`, `<!doctype html><html><head><title>g</title></head>${body}`);
  await writeFile(`${dir}/pic.png`, PNG);
  for (const d of [dir, old]) {
    await writeFile(`${d}/style.css`, STYLE);
    await writeFile(`${d}/game.js`, SCRIPT);
  }
  await writeFile(
    `${old}/index.html`,
    `<!doctype html><html><head>\n${EARLIER_TAG}\n<!-- pebblix-kv-shim -->
<script>window.__PEBBLIX_KV__ = {};</script></head>${body}`,
  );
  await writeFile(`${old}/pic.png`, PNG);
  await writeFile(`${dir}/data.txt`, "0123456789");
  await writeFile(h.file("outside.txt"), "private");
  const b = await h.launch();

  const fetched = await b.execute(
    (dir, home) => {
      const src = (p) => window.__PEBBLIX__.convertFileSrc(p);
      const get = (p, headers = {}) =>
        fetch(src(p) + "?t=" + Date.now(), { headers }).then(async (r) => ({
          status: r.status,
          csp: r.headers.get("content-security-policy"),
          range: r.headers.get("content-range"),
          body: await r.text(),
        }));
      // The address parser folds a literal "/../" before the request: these are encoded.
      const encoded = (p, rest) => src(p) + rest.replaceAll("/", "%2F");
      const status = (address) => fetch(address).then((r) => r.status);
      return Promise.all([
        get(`${dir}/index.html`),
        get(`${dir}/data.txt`, { Range: "bytes=2-4" }),
        status(encoded(dir, "/../e2e-game/data.txt")),
        status(encoded(dir, "/../../outside.txt")),
        get(`${home}/outside.txt`),
        get(`${dir}/missing.txt`),
        status("asset://localhost/" + encodeURIComponent(`${dir}/data.txt`)),
      ]);
    },
    dir,
    h.home,
  );
  const [page, part, climb, climbOut, outside, missing, wholeForm] = fetched;
  h.assertEqual(page.status, 200, "the work's page");
  // It reads its own folder and nothing else: no network.
  h.assert(
    page.csp && page.csp.includes(`; connect-src asset://localhost/${dir}/;`),
    `policy header ${page.csp}`,
  );
  h.assert(page.body.includes("pebblix-kv-shim"), "the shim is in the served page");
  h.assertEqual([part.status, part.body, part.range], [206, "234", "bytes 2-4/10"], "a byte range");
  h.assertEqual([climb, climbOut], [403, 403], "a path with an encoded ..");
  h.assertEqual(wholeForm, 200, "the path as one encoded component still serves");
  h.assertEqual(outside.status, 403, "a file outside the works root");
  h.assertEqual(missing.status, 404, "a missing file");

  // The frame goes only to the work the app page says it shows: each page in turn.
  const shown = {};
  for (const work of [dir, old]) {
    h.assert((await h.invoke("set_shown_work", { folder: work })).ok, `${work} shown`);
    shown[work] = await b.executeAsync((page, done) => {
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.src = window.__PEBBLIX__.convertFileSrc(`${page}/index.html`) + "?t=1";
      const heard = {};
      const timer = setTimeout(() => done(heard), 8000);
      window.addEventListener("message", (e) => {
        if (e.source !== f.contentWindow || typeof e.data !== "string") return;
        const [kind, ...rest] = e.data.split("-");
        if (kind !== "img" && kind !== "files") return;
        heard[kind] = rest.join("-");
        if (heard.img && heard.files) {
          clearTimeout(timer);
          done(heard);
        }
      });
      document.body.appendChild(f);
    }, work);
  }
  const heard = (w) => [shown[w].img, shown[w].files];
  const works = ["ok", "rgb(1, 2, 3)"];
  h.assertEqual(heard(dir), works, "the work runs in a sandboxed frame with its picture and files");
  h.assertEqual(heard(old), works, "a page with the earlier policy tag has them too");
}
