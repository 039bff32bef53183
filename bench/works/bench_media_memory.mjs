// Memory of the real window while a work's page churns its own sound: from the child's click on,
// the page gives its <audio> a new address of its own 1 MB WAV (a new query string) 400 times a
// second for 20 s and asks it to play each time, as a game that restarts a sound does (the page
// counts what the player read and played meanwhile). Once a second (and before the click, and
// 5 s after the page stops) the proportional and resident set sizes of the program's whole
// process tree (the program, its web and network processes) are read from /proc. Reports the
// start, the peak, the end of the churn and 5 s after it. PSS moves with whatever else on the
// machine maps the same libraries; RSS does not.
// usage: bench_media_memory <pebblix> [seconds, default 20] [addresses a second, default 400]
import { mkdir, readFile, readlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { Harness } from "../../tests/e2e/harness.mjs";
import { frameText, inFrame, openGallery } from "../../tests/e2e/stage.mjs";
import { wav } from "../../tests/e2e/work_files.mjs";
import { rollup, tree } from "./process_memory.mjs";

const [binary, secondsArg, rateArg] = process.argv.slice(2);
const SECONDS = Number(secondsArg) || 20;
const RATE = Number(rateArg) || 400;
const SETTLE_S = 5;
// A shared machine: the churn is cut short once the tree holds this much.
const LIMIT_KB = 6 * 1024 * 1024;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => (kb / 1024).toFixed(1);
const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");

// 1 MiB of 16-bit mono samples at 22,050 Hz: about 23.8 s of a tone.
const SOUND = wav((1024 * 1024) / (2 * 22050));

// The page: each tick sets as many addresses as the time since the click asks for.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>sound churn</title></head>
<body><h1 id="state">ready</h1><button id="go">go</button><audio id="a"></audio>
<script>
var a = document.getElementById("a"), n = 0, read = 0, played = 0;
a.addEventListener("loadedmetadata", function () { read++; });
a.addEventListener("playing", function () { played++; });
document.getElementById("go").addEventListener("click", function () {
  var start = performance.now();
  document.getElementById("state").textContent = "churning";
  (function tick() {
    var elapsed = performance.now() - start;
    var due = Math.min(${SECONDS * RATE}, Math.floor((elapsed * ${RATE}) / 1000));
    while (n < due) {
      a.src = "boom.wav?n=" + n++;
      a.play().catch(function () {});
    }
    if (n < ${SECONDS * RATE}) setTimeout(tick, 2);
    else
      document.getElementById("state").textContent = "done " + n + " in " + Math.round(elapsed) +
        " ms, the player read " + read + " and played " + played;
  })();
});
</script></body></html>`;

async function sample(program, at) {
  let pss = 0;
  let rss = 0;
  const parts = {};
  for (const pid of await tree(program)) {
    const r = await rollup(pid);
    pss += r.pss;
    rss += r.rss;
    const exe = path.basename(await readlink(`/proc/${pid}/exe`).catch(() => "?"));
    parts[exe] = (parts[exe] ?? 0) + r.pss;
  }
  return { at, pss, rss, parts };
}

const line = (what, s) =>
  `${what.padEnd(14)} tree PSS ${mb(s.pss).padStart(7)} MB, RSS ${mb(s.rss).padStart(7)} MB (` +
  Object.entries(s.parts)
    .map(([exe, kb]) => `${exe} ${mb(kb)}`)
    .join(", ") +
  ")";

const h = new Harness(binary, "bench-media-memory");
const loadBefore = await loadAverage();
try {
  await h.setUp();
  const work = h.file("Pebblix", "sound churn");
  await mkdir(work, { recursive: true });
  await writeFile(path.join(work, "boom.wav"), SOUND);
  await writeFile(path.join(work, "index.html"), PAGE);
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="sound churn"]').click();
  await h.waitFor(async () => (await frameText(b, "#state")) === "ready", 30000, "the page");
  const [program] = await h.programPids();
  await sleep(2000); // the page's own loading done
  const start = await sample(program, 0);
  console.log(line("before", start));
  await inFrame(b, async () => (await b.$("#go")).click());
  const t0 = Date.now();
  const samples = [];
  for (let s = 1; s <= SECONDS; s++) {
    await sleep(t0 + s * 1000 - Date.now());
    samples.push(await sample(program, s));
    if (process.env.BENCH_TRACE) console.log(line(`at ${s} s`, samples.at(-1)));
    if (samples.at(-1).rss > LIMIT_KB) break;
  }
  const end = samples.at(-1);
  let state = `cut short at ${end.at} s: the tree held over ${mb(LIMIT_KB)} MB`;
  let after = end;
  if (end.at === SECONDS) {
    await h.waitFor(
      async () => (state = await frameText(b, "#state"))?.startsWith("done"),
      60000,
      "the page's last address",
    );
    await sleep(SETTLE_S * 1000);
    after = await sample(program, SECONDS + SETTLE_S);
  }
  const all = [start, ...samples, after];
  const peak = all.reduce((p, s) => (s.pss > p.pss ? s : p));
  const peakRss = all.reduce((p, s) => (s.rss > p.rss ? s : p));
  console.log(line(`peak (${peak.at} s)`, peak));
  console.log(line(`end (${end.at} s)`, end));
  console.log(line(`${SETTLE_S} s after`, after));
  console.log(
    `media memory: ${RATE} new addresses a second of a 1 MB sound for ${SECONDS} s (the page: ${state}); ` +
      `tree PSS ${mb(start.pss)} MB before, peak ${mb(peak.pss)} MB (+${mb(peak.pss - start.pss)}), ` +
      `end ${mb(end.pss)} MB (+${mb(end.pss - start.pss)}), ${SETTLE_S} s after ${mb(after.pss)} MB; ` +
      `tree RSS peak ${mb(peakRss.rss)} MB (+${mb(peakRss.rss - start.rss)}), end ${mb(end.rss)} MB; ` +
      `load average before ${loadBefore}, after ${await loadAverage()}`,
  );
} catch (e) {
  console.error(`${e.message}\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  await h.tearDown();
}
