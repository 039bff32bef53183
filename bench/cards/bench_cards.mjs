// A card click in the real window, timed on the page's own clock: from the click to the work
// frame's heartbeat (the game's first screen is drawn by then) and to the switching veil going
// down. 20 clicks on each instant card, once with an empty works root and once with 200 works.
//   node bench/cards/bench_cards.mjs <pebblix>   (make bench runs it as build-bench/bench/cards/bench_cards)
import { mkdir, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { Harness } from "../../tests/e2e/harness.mjs";

const CLICKS = Number(process.env.BENCH_CARD_CLICKS) || 20;
const CARDS = ["multiply", "mathblitz", "memflip"];
const binary = path.resolve(process.argv[2] || "build-bench/pebblix");

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const ms = (x) => x.toFixed(1).padStart(7);

// A made work of about the size of a game page.
function workPage(n) {
  const rows = Array.from(
    { length: 120 },
    (_, i) => `<li>line ${i} of work ${n}: ${"·".repeat(30)}</li>`,
  );
  return `<!doctype html><html><head><meta charset="utf-8"><title>Work ${n}</title></head><body><ul>${rows.join("")}</ul></body></html>`;
}

async function seedWorks(h, count) {
  const root = h.file("Pebblix");
  await mkdir(root, { recursive: true });
  for (let n = 0; n < count; n++) {
    const dir = path.join(root, `20250101_${String(100000 + n)}_work-${n}`);
    await mkdir(dir);
    await writeFile(path.join(dir, "index.html"), workPage(n));
  }
  return new Set(await readdir(root));
}

// Arms the page's probes for one click on `key`: the click itself, the first heartbeat of the
// frame after it, and the veil coming down after it went up.
function arm(key) {
  const p = (window.__probe = {
    click: null,
    shown: null,
    beat: null,
    veilUp: null,
    veilDown: null,
  });
  const target = document.querySelector(`button.stage-course-card[data-card="${key}"]`);
  target.addEventListener("click", () => (p.click ??= performance.now()), {
    capture: true,
    once: true,
  });
  const onMessage = (e) => {
    const f = document.querySelector(".stage-frame");
    if (p.click === null || p.beat !== null || !f || e.source !== f.contentWindow) return;
    if (e.data && e.data.type === "pebblix_iframe" && e.data.kind === "loaded")
      p.beat = performance.now();
  };
  window.addEventListener("message", onMessage);
  const veil = () => {
    if (p.click === null) return;
    if (p.shown === null && document.querySelector(".stage-frame[src]"))
      p.shown = performance.now();
    const up = !!document.querySelector(".stage-switching");
    if (up && p.veilUp === null) p.veilUp = performance.now();
    if (!up && p.veilUp !== null && p.veilDown === null) p.veilDown = performance.now();
  };
  const watch = new MutationObserver(veil);
  watch.observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["src"],
  });
  p.stop = () => (watch.disconnect(), window.removeEventListener("message", onMessage));
}

async function run(label, seeded) {
  const h = new Harness(binary, `bench-cards-${seeded}`);
  await h.setUp();
  try {
    const keep = await seedWorks(h, seeded);
    const b = await h.launch({ env: { LANGUAGE: "en" } });
    const times = Object.fromEntries(CARDS.map((k) => [k, { beat: [], veil: [], shown: [] }]));
    for (let i = 0; i < CLICKS; i++) {
      for (const key of CARDS) {
        const button = await b.$(`button.stage-course-card[data-card="${key}"]`);
        await h.waitFor(
          async () => (await button.isExisting()) && (await button.isEnabled()),
          30000,
          "the card",
        );
        await b.execute(arm, key);
        await button.click();
        let p;
        await h.waitFor(
          async () =>
            (p = await b.execute(() => window.__probe)).beat !== null && p.veilDown !== null,
          30000,
          `${key}: heartbeat and veil`,
        );
        await b.execute(() => window.__probe.stop());
        times[key].beat.push(p.beat - p.click);
        times[key].veil.push(p.veilDown - p.click);
        times[key].shown.push(p.shown - p.click);
        // Back to the welcome, and the works root back to what it was.
        await b.$(".stage-new-project").click();
        await h.waitFor(
          async () => !(await b.$(".stage-frame").isExisting()),
          30000,
          "the welcome",
        );
        for (const name of await readdir(h.file("Pebblix")))
          if (!keep.has(name)) await rm(h.file("Pebblix", name), { recursive: true, force: true });
      }
    }
    console.log(
      `${label}: ms from the click (median, p90, max over ${CLICKS}); "frame": the page` +
        " is stored and the frame has its address",
    );
    const row = (xs) => `${ms(quantile(xs, 0.5))} ${ms(quantile(xs, 0.9))} ${ms(Math.max(...xs))}`;
    for (const key of CARDS) {
      const { beat, veil, shown } = times[key];
      console.log(
        `  ${key.padEnd(10)} frame ${row(shown)}   heartbeat ${row(beat)}   veil down ${row(veil)}`,
      );
    }
    // What the works list's reload costs beside the page: the same command, alone.
    const reload = [];
    for (let i = 0; i < 10; i++)
      reload.push(
        await b.executeAsync((done) => {
          const t0 = performance.now();
          window.__PEBBLIX__
            .invoke("load_works", {})
            .then((list) => done([performance.now() - t0, list.length]));
        }),
      );
    console.log(
      `  load_works alone: median ${ms(
        quantile(
          reload.map((r) => r[0]),
          0.5,
        ),
      )} ms for ${reload[0][1]} works`,
    );
    const all = CARDS.flatMap((k) => times[k].beat);
    console.log(`  all cards  heartbeat median ${ms(quantile(all, 0.5))} (aim ≤ 300)`);
  } finally {
    await h.tearDown();
  }
}

await run("empty works root", 0);
await run("200 works", 200);
