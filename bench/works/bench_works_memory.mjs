// Memory while works are opened one after another in the real window: 1,000 distinct works,
// each opened from the gallery (the gallery button, then its card) until its page has loaded in
// the stage frame. After every 100 openings (and at the start) the proportional set size of the
// program's whole process tree (the program, its web and network processes) and the program's
// own resident memory are read from /proc. The aim: the last 500 openings add less than 20 MB to
// the tree and the program's own memory stays flat.
// usage: bench_works_memory <pebblix> [works, default 1000]
import { mkdir, readFile, readlink, utimes, writeFile } from "node:fs/promises";
import path from "node:path";
import { Harness } from "../../tests/e2e/harness.mjs";
import { rollup, tree } from "./process_memory.mjs";

const [binary, worksArg] = process.argv.slice(2);
const WORKS = Math.max(100, Number(worksArg) || 1000);
const STEP = WORKS / 10;

const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");
const mb = (kb) => (kb / 1024).toFixed(1);

// A page of the size and kind an agent writes: its own styles, markup and a game script, every
// one different so that no cache can share them.
function workPage(n) {
  const rows = Array.from(
    { length: 40 },
    (_, i) =>
      `<li class="q" data-i="${i}">Question ${n}.${i}: ${(n * 31 + i) % 97} × ${i + 2} = ?</li>`,
  ).join("\n");
  return `<!doctype html><html><head><meta charset="utf-8"><title>work ${n}</title>
<style>body{font-family:sans-serif;background:hsl(${n % 360} 60% 92%);margin:0;padding:24px}
.q{padding:6px 10px;margin:4px 0;border-radius:8px;background:#fff}
#board{width:480px;height:320px;border:2px solid #333}</style></head>
<body><h1>Work ${n}</h1><canvas id="board" width="480" height="320"></canvas><ul>${rows}</ul>
<script>
const ctx = document.getElementById("board").getContext("2d");
const seed = ${n};
for (let i = 0; i < 200; i++) {
  ctx.fillStyle = "hsl(" + ((seed * 7 + i * 13) % 360) + " 70% 60%)";
  ctx.fillRect((i * 37 + seed) % 460, (i * 53 + seed) % 300, 20, 20);
}
const state = { score: 0, answers: new Array(40).fill(null) };
document.querySelectorAll(".q").forEach((q) => q.addEventListener("click", () => state.score++));
</script></body></html>`;
}

async function seedWorks(h, count) {
  const root = h.file("Pebblix");
  await mkdir(root, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  for (let n = 0; n < count; n++) {
    const dir = path.join(root, `20250101_${String(100000 + n)}_work-${n}`);
    await mkdir(dir);
    await writeFile(path.join(dir, "index.html"), workPage(n));
    await utimes(dir, now - n, now - n); // distinct ids
  }
}

async function sample(program, opened) {
  const pids = await tree(program);
  let pss = 0;
  const parts = {};
  for (const pid of pids) {
    const p = (await rollup(pid)).pss;
    pss += p;
    const exe = path.basename(await readlink(`/proc/${pid}/exe`).catch(() => "?"));
    parts[exe] = (parts[exe] ?? 0) + p;
  }
  return { opened, pss, parts, own: (await rollup(program)).rss, processes: pids.length };
}

// One opening: the gallery, the card of a work not opened before, then that work's page loaded
// in the stage frame. Resolves to the number of distinct works opened so far.
async function openWork(b, total) {
  return b.executeAsync((total, done) => {
    const opened = (window.__opened ??= new Set());
    // What the page shows when the opening does not end, for the report.
    let card = null;
    let before = null;
    setTimeout(() => {
      const f = document.querySelector(".stage-frame");
      done({
        opened: opened.size,
        card: card?.querySelector(".gallery-card-title")?.textContent ?? null,
        before,
        now: f?.getAttribute("src") ?? null,
        gallery: !!document.querySelector(".gallery-overlay"),
      });
    }, 20000);
    // The gallery draws the cards in view: scroll on to the first one not opened yet.
    const pick = () => {
      card = [...document.querySelectorAll(".gallery-card")].find(
        (c) => !opened.has(c.querySelector(".gallery-card-title")?.textContent),
      );
      if (!card) {
        const modal = document.querySelector(".gallery-modal");
        if (modal) modal.scrollTop += modal.clientHeight / 2;
        return setTimeout(pick, 20);
      }
      const frame = document.querySelector(".stage-frame");
      before = frame?.getAttribute("src") ?? null;
      // A frame's load does not bubble, but the document sees it on the way down.
      const loaded = (e) => {
        if (!e.target.classList?.contains("stage-frame")) return;
        if (e.target.getAttribute("src") === before) return;
        document.removeEventListener("load", loaded, true);
        opened.add(card.querySelector(".gallery-card-title").textContent);

        done(opened.size);
      };
      document.addEventListener("load", loaded, true);
      card.click();
    };
    document.querySelector(".stage-gallery-btn").click();
    // Works are listed newest first and opened in that order: the next one stands about as far
    // down the panel as the share of works opened, a little above.
    const modal = document.querySelector(".gallery-modal");
    if (modal && total)
      modal.scrollTop = (modal.scrollHeight * opened.size) / total - modal.clientHeight;
    pick();
  }, total);
}

const h = new Harness(binary, "bench-works-memory");
const loadBefore = await loadAverage();
try {
  await h.setUp();
  await seedWorks(h, WORKS);
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".stage-gallery-btn")).isEnabled(), 60000, "the works");
  await b.setTimeout({ script: 120000 });
  const [program] = await h.programPids();
  // Each as it is taken: a run cut short still tells how memory went.
  const line = (s) =>
    `after ${String(s.opened).padStart(4)} works: tree PSS ${mb(s.pss)} MB (` +
    Object.entries(s.parts)
      .map(([exe, kb]) => `${exe} ${mb(kb)}`)
      .join(", ") +
    `), program RSS ${mb(s.own)} MB`;
  const samples = [await sample(program, 0)];
  console.log(line(samples[0]));
  const t0 = Date.now();
  for (let i = 0; i < WORKS; i++) {
    const opened = await openWork(b, WORKS);
    if (process.env.BENCH_TRACE) console.error(i, JSON.stringify(opened));
    h.assert(opened === i + 1, `opening ${i + 1}: ${JSON.stringify(opened)}`);
    if ((i + 1) % STEP === 0) {
      samples.push(await sample(program, i + 1));
      console.log(line(samples.at(-1)));
    }
  }
  const seconds = (Date.now() - t0) / 1000;
  const entries = await b.execute(() => history.length);
  const at = (n) => samples.find((s) => s.opened === n);
  const half = at(WORKS / 2) ?? samples[Math.floor(samples.length / 2)];
  const last = samples.at(-1);
  const growth = (last.pss - half.pss) / 1024;
  const ownGrowth = (last.own - half.own) / 1024;
  console.log(
    `works memory: the last ${last.opened - half.opened} openings added ${growth.toFixed(1)} MB to the tree's PSS ` +
      `(aim < 20 MB: ${growth < 20 ? "met" : "NOT met"}), ${ownGrowth.toFixed(1)} MB to the program's RSS; ` +
      `per work over the whole run ${((last.pss - samples[0].pss) / last.opened).toFixed(0)} kB; ` +
      `the window's session history holds ${entries} entries; ` +
      `${WORKS} openings in ${seconds.toFixed(0)} s; load average before ${loadBefore}, after ${await loadAverage()}`,
  );
} catch (e) {
  console.error(`${e.message}\n----- driver and program output\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  await h.tearDown();
}
