// Runs every case in cases/ (or the ones named on the command line), each in a fresh home on a
// display of its own, PEBBLIX_E2E_JOBS (default 4) at a time. Prints "N passed, M failed" last.
import { readdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Harness } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, ...only] = process.argv.slice(2);
// With PEBBLIX_E2E_OWN_DISPLAY=0 the cases share $DISPLAY, one at a time (keyboard focus).
const shared = process.env.PEBBLIX_E2E_OWN_DISPLAY === "0" ? process.env.DISPLAY : undefined;
const jobs = shared ? 1 : Math.max(1, Number(process.env.PEBBLIX_E2E_JOBS) || 4);

const names = (await readdir(path.join(here, "cases")))
  .filter((f) => f.endsWith(".mjs"))
  .sort()
  .map((f) => f.replace(/\.mjs$/, ""))
  .filter((name) => !only.length || only.some((o) => name.includes(o)));

let passed = 0;
let failed = 0;

// Whatever ends the run early, no case's display, driver or program outlives it.
const live = new Set();
async function endEarly(code) {
  await Promise.allSettled([...live].map((h) => h.tearDown()));
  process.exit(code);
}
process.once("SIGINT", () => void endEarly(130));
process.once("SIGTERM", () => void endEarly(143));

const load = (name) => import(pathToFileURL(path.join(here, "cases", `${name}.mjs`)).href);

async function runCase(name) {
  const h = new Harness(binary, name, { display: shared });
  live.add(h);
  const started = Date.now();
  try {
    // A case that cannot be loaded fails as itself; the others still run.
    const { default: run } = await load(name);
    await h.setUp();
    await run(h);
    passed++;
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    // One write per case, so that reports of cases running side by side do not interleave.
    console.log(
      [`FAIL  ${name}: ${e && e.stack ? e.stack : e}`, h.logTail()].filter(Boolean).join("\n"),
    );
  } finally {
    await h.tearDown();
    live.delete(h);
  }
}

// A case that loads the whole machine on purpose (`export const alone = true`) runs with no
// other beside it, after the rest: its load would starve its neighbours, not test them.
const alone = new Set();
for (const name of names) {
  try {
    if ((await load(name)).alone === true) alone.add(name);
  } catch {
    // it fails as itself when it runs
  }
}
const queue = names.filter((name) => !alone.has(name));
try {
  await Promise.all(
    Array.from({ length: Math.min(jobs, queue.length) }, async () => {
      while (queue.length) await runCase(queue.shift());
    }),
  );
  for (const name of alone) await runCase(name);
} catch (e) {
  console.log(`the run itself failed: ${e && e.stack ? e.stack : e}`);
  await endEarly(1);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
