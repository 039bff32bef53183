// Files a hostile work can leave under the works root: a 64 GiB sparse file, a FIFO, a 64 GiB
// page (it streams with its policy and shim in front); and the pages a work can show besides its
// index.html carry its policy too.
// The window keeps answering meanwhile, even while a huge answer streams unread.
import { execFileSync } from "node:child_process";
import { mkdir, truncate, writeFile } from "node:fs/promises";

export default async function (h) {
  const dir = h.file("Pebblix", "hostile");
  await mkdir(`${dir}/huge`, { recursive: true });
  await writeFile(`${dir}/index.html`, "<!doctype html><p>index</p>");
  await writeFile(`${dir}/sib.html`, "<!doctype html><p>sibling</p>");
  await writeFile(`${dir}/pic.svg`, '<svg xmlns="http://www.w3.org/2000/svg"></svg>');
  await writeFile(`${dir}/data.txt`, "plain");
  await writeFile(`${dir}/big.bin`, "");
  await truncate(`${dir}/big.bin`, 64 * 2 ** 30);
  await writeFile(`${dir}/huge/index.html`, "");
  await truncate(`${dir}/huge/index.html`, 64 * 2 ** 30);
  execFileSync("mkfifo", [`${dir}/pipe`]);
  const b = await h.launch();

  const r = await b.execute(async (dir) => {
    const src = (p) => window.__PEBBLIX__.convertFileSrc(p);
    const head = async (p) => {
      const res = await fetch(src(p));
      const csp = res.headers.get("content-security-policy");
      const out = {
        status: res.status,
        csp: csp ? csp.includes("; connect-src asset://localhost/") : false,
      };
      await res.body.cancel();
      return out;
    };
    // The big file streams: take its first piece, then ask the window something while the rest
    // keeps coming unread; the answers come while the stream is still far from its end.
    const big = await fetch(src(`${dir}/big.bin`));
    const reader = big.body.getReader();
    const first = await reader.read();
    let works = [];
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 300));
      works = await window.__PEBBLIX__.invoke("load_works", {});
    }
    const next = await reader.read();
    await reader.cancel();
    const range = await fetch(src(`${dir}/big.bin`), { headers: { Range: "bytes=68719476730-" } });
    const [pipe, load] = await Promise.all([
      head(`${dir}/pipe`),
      window.__PEBBLIX__.invoke("load_works", {}),
    ]);
    return {
      big: {
        status: big.status,
        firstBytes: first.value ? first.value.length > 0 : false,
        streamingAfterAnswers: !next.done,
      },
      range: [
        range.status,
        (await range.arrayBuffer()).byteLength,
        range.headers.get("content-range"),
      ],
      worksWhileStreaming: works.length,
      pipe,
      worksBesidePipe: load.length,
      huge: await (async () => {
        const res = await fetch(src(`${dir}/huge/index.html`));
        const reader = res.body.getReader();
        let got = "";
        while (got.length < 4096) {
          const { value, done } = await reader.read();
          if (done) break;
          got += new TextDecoder().decode(value);
        }
        await reader.cancel();
        return {
          status: res.status,
          csp: (res.headers.get("content-security-policy") ?? "").includes(
            "; connect-src asset://localhost/",
          ),
          shieldedFirst:
            got.startsWith('<meta http-equiv="Content-Security-Policy"') &&
            got.includes("<!-- pebblix-kv-shim -->"),
        };
      })(),
      index: await head(`${dir}/index.html`),
      sib: await head(`${dir}/sib.html`),
      svg: await head(`${dir}/pic.svg`),
      txt: await head(`${dir}/data.txt`),
    };
  }, dir);
  h.assertEqual(
    r.big,
    { status: 200, firstBytes: true, streamingAfterAnswers: true },
    "the sparse file streams, and the window answers before it ends",
  );
  h.assertEqual(
    r.range,
    [206, 6, "bytes 68719476730-68719476735/68719476736"],
    "a range at its end",
  );
  h.assertEqual([r.worksWhileStreaming, r.worksBesidePipe], [1, 1], "the window answers meanwhile");
  h.assertEqual(r.pipe, { status: 404, csp: false }, "a FIFO is no file to serve");
  h.assertEqual(
    r.huge,
    { status: 200, csp: true, shieldedFirst: true },
    "a 64 GiB work page streams with its policy and shim first",
  );
  for (const k of ["index", "sib", "svg"])
    h.assertEqual(r[k], { status: 200, csp: true }, `policy on ${k}`);
  h.assertEqual(r.txt, { status: 200, csp: false }, "no policy on plain text");
  h.assert(await b.$(".titlebar").isExisting(), "the page is still there");
}
