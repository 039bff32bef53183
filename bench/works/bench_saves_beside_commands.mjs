// What a page saving in a tight loop costs the app page's other commands, in the real window: the
// time of an at-once command (has_parent_pin) called one after the other from the app page, with
// a work on the stage that saves nothing, then with one whose every task saves once and goes on at
// once, then with one whose every task saves 200 values. Also how many saves a second reach the
// back end meanwhile (as its file says), and how long each save takes in the page. The aim: the
// command's mean time while the page saves stays within 2× of the quiet one.
// usage: bench_saves_beside_commands <pebblix> [calls, default 300]
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { Harness } from "../../tests/e2e/harness.mjs";
import { openGallery, page } from "../../tests/e2e/stage.mjs";

const [binary, callsArg] = process.argv.slice(2);
const CALLS = Math.max(50, Number(callsArg) || 300);

const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");

// A page that saves `perTask` values a task, one task after the other, counts them and keeps
// the time its saves took (a save's cost to the page itself).
const saver = (perTask) => `<script>
var n = 0, spent = 0;
function burst() {
  var t = performance.now();
  for (var i = 0; i < ${perTask}; i++) localStorage.setItem("k" + (n++ % 500), String(n));
  spent += performance.now() - t;
  localStorage.setItem("saved", String(n));
  localStorage.setItem("spent", String(spent));
  setTimeout(burst, 0);
}
${perTask > 0 ? "burst();" : ""}
</script>`;

const h = new Harness(binary, "bench-saves-beside-commands");
const loadBefore = await loadAverage();
try {
  await h.setUp();
  const root = h.file("Pebblix");
  const works = [
    ["quiet", 0],
    ["single", 1],
    ["hundreds", 200],
  ];
  for (const [name, perTask] of works) {
    await mkdir(`${root}/${name}`, { recursive: true });
    await writeFile(`${root}/${name}/index.html`, page(name, saver(perTask)));
  }
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.setTimeout({ script: 300000 });
  const lines = [];
  for (const [name, perTask] of works) {
    await openGallery(h, b);
    const card = `.gallery-card[title="${name}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${name} card`);
    await b.$(card).click();
    const opened = Date.now();
    await new Promise((r) => setTimeout(r, 2000)); // the page is under way
    const { times, seconds } = await b.execute(async (calls) => {
      const invoke = window.__PEBBLIX__.invoke;
      const times = [];
      const started = performance.now();
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        await invoke("has_parent_pin", {});
        times.push(performance.now() - t);
      }
      return { times, seconds: (performance.now() - started) / 1000 };
    }, CALLS);
    // Within the write interval of what the back end holds.
    const kv = JSON.parse(
      await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8").catch(() => "{}"),
    );
    const perSecond = Number(kv.saved ?? 0) / ((Date.now() - opened) / 1000);
    // The page's clock is coarse (about a millisecond): told for the tasks of many saves only.
    const perSave =
      perTask >= 100 && kv.saved > 0
        ? ((Number(kv.spent) * 1000) / Number(kv.saved)).toFixed(1)
        : "-";
    times.sort((x, y) => x - y);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2);
    const mean = (times.reduce((a, t) => a + t, 0) / times.length).toFixed(2);
    lines.push({ name, mean: Number(mean) });
    console.log(
      `${name}: has_parent_pin mean ${mean} ms, median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ` +
        `${times.at(-1).toFixed(2)} ms over ${CALLS} calls in ${seconds.toFixed(1)} s; ` +
        `the page's saves stored: ${perSecond.toFixed(0)} a second, ${perSave} µs each in the page`,
    );
  }
  const quiet = lines[0].mean;
  const worst = Math.max(...lines.slice(1).map((l) => l.mean));
  console.log(
    `saves beside commands: mean ${quiet} ms quiet, ${worst} ms at worst while a page saves ` +
      `(${(worst / quiet).toFixed(2)}×; aim ≤ 2×: ${worst <= 2 * quiet ? "met" : "NOT met"}); ` +
      `load average before ${loadBefore}, after ${await loadAverage()}`,
  );
} catch (e) {
  console.error(`${e.message}\n----- driver and program output\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  await h.tearDown();
}
