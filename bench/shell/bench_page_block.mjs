// The longest blocks of the app page's own thread in legitimate slow work, the figure the
// watchdog's limit (kPageHangLimit) must stay well above:
//   node bench_page_block.mjs <pebblix>
// A timer in the app page ticks every 10 ms; the longest gap between two ticks is the longest
// time the thread (shared with the work frame) could not have answered the shell's ping.
// 1. The gallery of 10,000 works opening (and the list arriving at start-up).
// 2. A 64 MiB work page loaded into a frame of the page: embedded photos, and plain text.
import { mkdir, utimes, writeFile } from "node:fs/promises";
import { deflateSync } from "node:zlib";
import { Harness } from "../../tests/e2e/harness.mjs";

const [binary] = process.argv.slice(2);
const WORKS = 10_000;
const PAGE_BYTES = 64 << 20;

const watchGaps = (b) =>
  b.execute(() => {
    let last = performance.now();
    window.__maxGap = 0;
    clearInterval(window.__gapTimer);
    window.__gapTimer = setInterval(() => {
      const now = performance.now();
      window.__maxGap = Math.max(window.__maxGap, now - last);
      last = now;
    }, 10);
  });
const maxGap = (b) => b.execute(() => window.__maxGap);

/** A noise picture as a PNG (it does not compress), `side` pixels square. */
function noisePng(side) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((side * 3 + 1) * side);
  for (let i = 0; i < raw.length; i++) raw[i] = (Math.random() * 256) | 0;
  for (let y = 0; y < side; y++) raw[y * (side * 3 + 1)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 0 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function photosPage(path) {
  // Four photos of about 12 MB each, base64 in the page: 64 MiB in all.
  const png = noisePng(2000).toString("base64");
  let html = `<!doctype html><html><head><meta charset="utf-8"></head><body><h1>photos</h1>`;
  const img = `<img style="width:300px" src="data:image/png;base64,${png}">`;
  while (html.length + img.length < PAGE_BYTES - 100) html += img;
  html += `<p>${"x".repeat(PAGE_BYTES - 100 - html.length)}</p></body></html>`;
  await writeFile(path, html);
}

async function textPage(path) {
  const para = `<p>${"Once upon a time a child made a game. ".repeat(20)}</p>\n`;
  const parts = [`<!doctype html><html><head><meta charset="utf-8"></head><body>`];
  let size = parts[0].length;
  while (size + para.length < PAGE_BYTES - 20) {
    parts.push(para);
    size += para.length;
  }
  parts.push("</body></html>");
  await writeFile(path, parts.join(""));
}

/** Loads the page into a sandboxed frame of the app page, as the stage frame would. */
const loadInFrame = (b, path) =>
  b.executeAsync((path, done) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts allow-downloads allow-modals");
    f.style.cssText = "position:fixed;left:400px;top:60px;width:800px;height:600px;z-index:50";
    const started = performance.now();
    f.onload = () => {
      const took = performance.now() - started;
      setTimeout(() => done(took), 3000);
    };
    f.src = `${window.__PEBBLIX__.convertFileSrc(path)}?t=${Date.now()}`;
    document.body.appendChild(f);
  }, path);

const h = new Harness(binary, "bench-page-block");
try {
  await h.setUp();
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < WORKS; i++) {
    const dir = `${root}/work_${String(i).padStart(5, "0")}`;
    await mkdir(dir, { recursive: true });
    await writeFile(`${dir}/index.html`, "<!doctype html><p>w</p>");
    await utimes(dir, now - i * 60, now - i * 60);
  }
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.setTimeout({ script: 300000 });
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn").getText()) === `Works ${WORKS}`,
    60000,
    "the works",
  );
  for (let run = 0; run < 3; run++) {
    await watchGaps(b);
    await b.$(".stage-gallery-btn").click();
    await h.waitFor(async () => (await b.$(".gallery-card")).isExisting(), 60000, "the cards");
    await new Promise((r) => setTimeout(r, 1000));
    console.log(
      `gallery of ${WORKS} works opening: longest block ${(await maxGap(b)).toFixed(0)} ms`,
    );
    await b.keys(["Escape"]);
    await new Promise((r) => setTimeout(r, 500));
  }
  for (const [name, make] of [
    ["photos", photosPage],
    ["text", textPage],
  ]) {
    const path = `${root}/big_${name}/page.html`;
    await mkdir(`${root}/big_${name}`, { recursive: true });
    await make(path);
    await watchGaps(b);
    const took = await loadInFrame(b, path);
    console.log(
      `64 MiB page (${name}) into a frame: loaded in ${took.toFixed(0)} ms, ` +
        `longest block ${(await maxGap(b)).toFixed(0)} ms`,
    );
  }
} catch (e) {
  console.log(`failed: ${e.message}\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  await h.tearDown();
}
