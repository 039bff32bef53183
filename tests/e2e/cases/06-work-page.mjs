// A work under the works root comes through the asset scheme: in a sandboxed frame, with its
// policy as a header and its shim in the page; byte ranges, "..", and files outside are answered
// as they should be.
import { mkdir, writeFile } from "node:fs/promises";

export default async function (h) {
  const dir = h.file("Pebblix", "e2e-game");
  await mkdir(dir, { recursive: true });
  await writeFile(`${dir}/index.html`,
    `<!doctype html><html><head><title>g</title></head><body>
     <script>parent.postMessage("work-loaded", "*")</script></body></html>`);
  await writeFile(`${dir}/data.txt`, "0123456789");
  await writeFile(h.file("outside.txt"), "private");
  const b = await h.launch();

  const fetched = await b.execute((dir, home) => {
    const src = (p) => window.__PEBBLIX__.convertFileSrc(p);
    const get = (p, headers = {}) =>
      fetch(src(p) + "?t=" + Date.now(), { headers }).then(async (r) => ({
        status: r.status,
        csp: r.headers.get("content-security-policy"),
        range: r.headers.get("content-range"),
        body: await r.text(),
      }));
    return Promise.all([
      get(`${dir}/index.html`),
      get(`${dir}/data.txt`, { Range: "bytes=2-4" }),
      get(`${dir}/../e2e-game/data.txt`),
      get(`${home}/outside.txt`),
      get(`${dir}/missing.txt`),
    ]);
  }, dir, h.home);
  const [page, part, climb, outside, missing] = fetched;
  h.assertEqual(page.status, 200, "the work's page");
  h.assert(page.csp && page.csp.includes("connect-src 'none'"), `policy header ${page.csp}`);
  h.assert(page.body.includes("pebblix-kv-shim"), "the shim is in the served page");
  h.assertEqual([part.status, part.body, part.range], [206, "234", "bytes 2-4/10"], "a byte range");
  h.assertEqual(climb.status, 403, "a path with ..");
  h.assertEqual(outside.status, 403, "a file outside the works root");
  h.assertEqual(missing.status, 404, "a missing file");

  const loaded = await b.executeAsync((dir, done) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.src = window.__PEBBLIX__.convertFileSrc(`${dir}/index.html`) + "?t=1";
    const timer = setTimeout(() => done("no message"), 5000);
    window.addEventListener("message", (e) => {
      if (e.source === f.contentWindow && e.data === "work-loaded") {
        clearTimeout(timer);
        done("loaded");
      }
    });
    document.body.appendChild(f);
  }, dir);
  h.assertEqual(loaded, "loaded", "the work runs in a sandboxed frame");
}
