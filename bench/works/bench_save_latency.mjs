// The time from a work's save to its bytes in the program, in the real window. The program
// writes a store one write interval (300 ms) after the first change it takes while nothing is
// owed, so the store file's modification time, less that interval, is the moment the program
// took the change; the page stamps the moment of its setItem on the same clock. Three kinds of
// save, each measured in rounds a second apart: a save alone in its task, a save followed by 50 ms
// more of the task's work (a game's frame), and a save at the head of a task that saves 200 more
// values.
// usage: bench_save_latency <pebblix> [rounds, default 20]
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { Harness } from "../../tests/e2e/harness.mjs";
import { frameText, openGallery, page } from "../../tests/e2e/stage.mjs";

const [binary, roundsArg] = process.argv.slice(2);
const ROUNDS = Math.max(3, Number(roundsArg) || 20);
const INTERVAL_MS = 300; // the program's write interval of a store

const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const saver = `<p id="ready">ready</p><script>
addEventListener("message", function (e) {
  var go = e.data && e.data.benchGo;
  if (!go) return;
  var at = performance.timeOrigin + performance.now();
  localStorage.setItem("mark", go.mark);
  if (go.how === "busy") { var until = performance.now() + 50; while (performance.now() < until) {} }
  if (go.how === "many") for (var i = 0; i < 200; i++) localStorage.setItem("v" + i, go.mark);
  parent.postMessage({ benchAt: at, mark: go.mark }, "*");
});
</script>`;

const h = new Harness(binary, "bench-save-latency");
const loadBefore = await loadAverage();
try {
  await h.setUp();
  const folder = h.file("Pebblix", "latency");
  await mkdir(folder, { recursive: true });
  await writeFile(`${folder}/index.html`, page("latency", saver));
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.execute(() => {
    window.__benchAt = {};
    window.addEventListener("message", (e) => {
      if (e.data && typeof e.data.benchAt === "number")
        window.__benchAt[e.data.mark] = e.data.benchAt;
    });
  });
  await openGallery(h, b);
  await b.$('.gallery-card[title="latency"]').click();
  await h.waitFor(async () => (await frameText(b, "#ready")) === "ready", 30000, "the page");
  const file = `${folder}/.pebblix-kv.json`;
  const lines = [];
  for (const how of ["alone", "busy", "many"]) {
    const took = [];
    for (let r = 0; r < ROUNDS; r++) {
      const mark = `${how}-${r}`;
      await b.execute(
        (go) => document.querySelector("iframe.stage-frame").contentWindow.postMessage(go, "*"),
        { benchGo: { how, mark } },
      );
      await h.waitFor(
        async () => JSON.parse(await readFile(file, "utf8")).mark === mark,
        30000,
        `the save ${mark} on disk`,
      );
      const written = (await stat(file, { bigint: true })).mtimeNs;
      const at = await b.execute((m) => window.__benchAt[m], mark);
      took.push(Number(written / 1000n) / 1000 - INTERVAL_MS - at);
      await sleep(INTERVAL_MS + 700); // nothing owed when the next round saves
    }
    const sorted = [...took].sort((x, y) => x - y);
    lines.push(
      `${how}: median ${median(took).toFixed(2)} ms, min ${sorted[0].toFixed(2)} ms, max ` +
        `${sorted.at(-1).toFixed(2)} ms over ${ROUNDS} saves`,
    );
  }
  console.log(`the time from a save to the program holding it:\n  ${lines.join("\n  ")}`);
  console.log(`load average before ${loadBefore}, after ${await loadAverage()}`);
} catch (e) {
  console.error(`${e.message}\n----- driver and program output\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  await h.tearDown();
}
