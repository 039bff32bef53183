// Opening the works gallery in the real window, timed on the page's own clock: from the click on
// the gallery button to the frame after it (a message posted from the animation frame arrives
// once that frame is drawn). Two windows side by side, one with 10,000 works and one with 50,000;
// both warmed up, then they take turns in pairs (the order swapped each pair). Medians, p90, the
// ratio of the medians and the load average; of each opening also the part until the frame
// starts (the page's script) apart from the drawing.
// usage: bench_gallery <pebblix> [pairs, default 11]
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import path from "node:path";
import { Harness } from "../../tests/e2e/harness.mjs";

const [binary, pairsArg] = process.argv.slice(2);
const PAIRS = Math.max(5, Number(pairsArg) || 11);
const WARM = 2;
const SIZES = [10000, 50000];

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => quantile(xs, 0.5);
const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");

async function seedWorks(h, count) {
  const root = h.file("Pebblix");
  await mkdir(root, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const one = async (n) => {
    const dir = path.join(root, `20250101_${String(100000 + n)}_work-${n}`);
    await mkdir(dir);
    await writeFile(path.join(dir, "index.html"), `<!doctype html><p>work ${n}</p>`);
    await utimes(dir, now - n, now - n); // distinct ids
  };
  for (let n = 0; n < count; n += 256)
    await Promise.all(Array.from({ length: Math.min(256, count - n) }, (_, k) => one(n + k)));
}

async function open(count) {
  const h = new Harness(binary, `bench-gallery-${count}`);
  await h.setUp();
  await seedWorks(h, count);
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn")).isEnabled(),
    60000,
    "the works listed",
  );
  return { count, h, b, times: [], scripts: [] };
}

// One opening: click, the frame after it, then Escape and the gallery gone.
async function openOnce(w) {
  await w.b.execute(() => {
    const p = (window.__gallery = { t0: null, ms: null, script: null });
    const channel = new MessageChannel();
    channel.port1.onmessage = () => (p.ms = performance.now() - p.t0);
    document.querySelector(".stage-gallery-btn").addEventListener(
      "click",
      () => {
        p.t0 = performance.now();
        // After the click's own work (the gallery drawn into the page), at the next frame.
        requestAnimationFrame(() => {
          p.script = performance.now() - p.t0;
          channel.port2.postMessage(0);
        });
      },
      { capture: true, once: true },
    );
  });
  await (await w.b.$(".stage-gallery-btn")).click();
  await w.h.waitFor(
    async () => (await w.b.execute(() => window.__gallery.ms)) !== null,
    60000,
    "the gallery drawn",
  );
  const { ms: took, script } = await w.b.execute(() => window.__gallery);
  const cards = await w.b.execute(() => document.querySelectorAll(".gallery-card").length);
  await w.b.keys("Escape");
  await w.h.waitFor(
    async () => !(await w.b.$(".gallery-overlay").isExisting()),
    30000,
    "the gallery closed",
  );
  return { took, script, cards };
}

const loadBefore = await loadAverage();
const windows = [];
try {
  for (const n of SIZES) windows.push(await open(n));
  for (const w of windows) for (let i = 0; i < WARM; i++) await openOnce(w);
  for (let pair = 0; pair < PAIRS; pair++)
    for (const w of pair % 2 ? [...windows].reverse() : windows) {
      const r = await openOnce(w);
      w.times.push(r.took);
      w.scripts.push(r.script);
      w.cards = r.cards;
    }
  for (const w of windows)
    console.log(
      `gallery, ${w.count} works: click → drawn median ${median(w.times).toFixed(1)} ms, ` +
        `p90 ${quantile(w.times, 0.9).toFixed(1)} ms, until the frame ${median(w.scripts).toFixed(1)} ms ` +
        `(${w.times.length} openings, ${w.cards} cards in the page)`,
    );
  const [small, big] = [windows[0], windows.at(-1)];
  const ratio = median(big.times) / median(small.times);
  console.log(
    `gallery, ${big.count} against ${small.count} works: ${ratio.toFixed(2)}× ` +
      `(aim ≤ 1.2×: ${ratio <= 1.2 ? "met" : "NOT met"}); ` +
      `load average before ${loadBefore}, after ${await loadAverage()}`,
  );
} finally {
  for (const w of windows) await w.h.tearDown();
}
