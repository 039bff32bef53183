// Runs every case in cases/ (or the ones named on the command line), one fresh home each.
import { readdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Harness } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, ...only] = process.argv.slice(2);
const files = (await readdir(path.join(here, "cases"))).filter((f) => f.endsWith(".mjs")).sort();
let passed = 0;
let failed = 0;
for (const file of files) {
  const name = file.replace(/\.mjs$/, "");
  if (only.length && !only.some((o) => name.includes(o))) continue;
  const { default: run } = await import(pathToFileURL(path.join(here, "cases", file)).href);
  const h = new Harness(binary, name);
  const started = Date.now();
  try {
    await h.setUp();
    await run(h);
    passed++;
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL  ${name}: ${e && e.stack ? e.stack : e}`);
    await h.dumpLogs();
  } finally {
    await h.tearDown();
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
