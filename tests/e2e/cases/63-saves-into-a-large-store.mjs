// Saves keep up with any page: 20 rounds of 50 saves then a reload into a store of tens of MB, and
// 10 rounds of 2,000 small saves then a reload, each page served every count the page before it
// saved. The file follows within its interval, and SIGTERM leaves it holding the last round.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { frameText, keepFrameSteps, openGallery, page } from "../stage.mjs";

const tell = (what) => `parent.postMessage({ e2eStep: ${what} }, "*");`;
// Each load checks that all the counts are those of its round, says so, and saves the next one.
const game = (saves, rounds) => `<p id="round"></p><script>
var round = Number(localStorage.getItem("round") || 0), bad = 0;
for (var i = 0; i < ${saves}; i++)
  if (round > 0 && localStorage.getItem("count-" + (i % 50)) !== String(round)) bad++;
document.getElementById("round").textContent = String(round);
${tell('round + " " + bad')}
if (round < ${rounds}) {
  for (var j = 0; j < ${saves}; j++) localStorage.setItem("count-" + (j % 50), String(round + 1));
  localStorage.setItem("round", String(round + 1));
  location.reload();
}
</script>`;

// About 21 MB: 320 values of 64 KiB.
const bigStore = () => {
  const kv = {};
  for (let i = 0; i < 320; i++) kv[`level-${i}`] = String.fromCharCode(97 + (i % 26)).repeat(65536);
  return JSON.stringify(kv);
};

export default async function (h) {
  const root = h.file("Pebblix");
  const store = bigStore();
  for (const [name, saves, rounds, kv] of [
    ["fifty", 50, 20, store],
    ["burst", 2000, 10, JSON.stringify({ old: "kept" })],
  ]) {
    await mkdir(`${root}/${name}`, { recursive: true });
    await writeFile(`${root}/${name}/index.html`, page(name, game(saves, rounds)));
    await writeFile(`${root}/${name}/.pebblix-kv.json`, kv);
  }
  const onDisk = async (name) => {
    try {
      return JSON.parse(await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8"));
    } catch {
      return null; // between the writes' rename and the read, or half a read of a large file
    }
  };

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const { steps, clear } = await keepFrameSteps(b);
  const run = async (title, rounds) => {
    await clear();
    await openGallery(h, b);
    const card = `.gallery-card[title="${title}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${title} card`);
    await b.$(card).click();
    // A stale page saves an old round again: the run ends on its last round, or is cut off.
    await h.waitFor(
      async () => {
        const s = await steps();
        return s.at(-1)?.startsWith(`${rounds} `) || s.length >= 2 * (rounds + 1);
      },
      240000,
      `the ${title} rounds`,
    );
    const seen = (await steps()).map((s) => s.split(" ").map(Number));
    const stale = seen.filter(([r], i) => i > 0 && r !== seen[i - 1][0] + 1).length;
    const lost = seen.reduce((n, [, bad]) => n + bad, 0);
    return `${title}: ${seen.length} loads, ${stale} stale, ${lost} counts lost`;
  };
  const started = Date.now();
  const fifty = await run("fifty", 20);
  const fiftyMs = Date.now() - started;
  // The file follows on its own, while the window stays open.
  await h.waitFor(
    async () => (await onDisk("fifty"))?.round === "20",
    30000,
    "the fifty store written",
  );
  const burst = await run("burst", 10);
  h.log.push(`${fifty} (${fiftyMs} ms); ${burst} (${Date.now() - started - fiftyMs} ms)\n`);
  h.assertEqual(
    `${fifty}; ${burst}`,
    "fifty: 21 loads, 0 stale, 0 counts lost; burst: 11 loads, 0 stale, 0 counts lost",
    "every page served with every save made before it",
  );
  await h.waitFor(async () => (await frameText(b, "#round")) === "10", 10000, "the last round");

  const [pid] = await h.programPids();
  process.kill(pid, "SIGTERM");
  await h.waitForExit(15000);
  await h.endSession();
  for (const [name, round, keys] of [
    ["fifty", "20", 371],
    ["burst", "10", 52],
  ]) {
    const kv = await onDisk(name);
    h.assert(kv !== null, `${name}: the store is whole after SIGTERM`);
    const counts = Array.from({ length: 50 }, (_, i) => kv[`count-${i}`]);
    h.assertEqual(
      JSON.stringify([kv.round, counts.every((c) => c === round), Object.keys(kv).length]),
      JSON.stringify([round, true, keys]),
      `${name}: the last round and the old values on disk after SIGTERM`,
    );
  }
}
