// A stuck_works.json 5,000,000 levels deep (10 MB), and one of 100 MB: the program reads no more
// than its bound of either, logs one error, sets the file aside and writes it anew; load_works
// and the history answer and the program's peak memory stays low. Each is waited for by the
// program's own answer arriving, with a generous bound.
import { mkdir, open, readFile, rm, stat } from "node:fs/promises";
import { count, setAsideMarks } from "../recovery.mjs";

const MiB = 1 << 20;
// The program's own peak at start-up is far below this; reading either file whole was not.
const PEAK_BOUND = 400 * MiB;

async function writeDeep(path) {
  const f = await open(path, "w");
  const levels = 5_000_000;
  await f.write('{"stuck":');
  await f.write("[".repeat(levels));
  await f.write("]".repeat(levels));
  await f.write("}");
  await f.close();
}

async function writeLarge(path) {
  const f = await open(path, "w");
  const entry = JSON.stringify({
    folder: "/nowhere/x".padEnd(200, "x"),
    at: 1,
  });
  const chunk = Array(4096).fill(entry).join(",");
  await f.write('{"stuck":[');
  let size = 0;
  for (let first = true; size < 100 * MiB; first = false) {
    await f.write((first ? "" : ",") + chunk);
    size += chunk.length + 1;
  }
  await f.write("]}");
  await f.close();
}

async function peakOf(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

export default async function (h) {
  const file = h.file(".pebblix", "stuck_works.json");
  for (const [name, write] of [
    ["deep", writeDeep],
    ["100 MB", writeLarge],
  ]) {
    await h.endSession();
    for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
    await h.waitForExit(10000);
    await rm(h.file(".pebblix"), { recursive: true, force: true });
    await mkdir(h.file(".pebblix"), { recursive: true, mode: 0o700 });
    await write(file);
    const size = (await stat(file)).size;
    const errorsBefore = count(h, "stuck_works.json 读不了");
    const b = await h.launch({ env: { LANGUAGE: "en" } });
    await b.setTimeout({ script: 60000 });
    const works = await h.invoke("load_works");
    h.assert(works.ok, `${name}: load_works answers: ${JSON.stringify(works)}`);
    h.assertEqual(works.value, [], `${name}: no works`);
    const history = await h.invoke("load_history_page", {
      offset: 0,
      limit: 50,
    });
    h.assert(history.ok, `${name}: the history answers: ${JSON.stringify(history)}`);
    h.assertEqual(count(h, "stuck_works.json 读不了") - errorsBefore, 1, `${name}: one error`);
    const aside = await setAsideMarks(h);
    h.assertEqual(aside.length, 1, `${name}: set aside`);
    h.assertEqual((await stat(h.file(".pebblix", aside[0]))).size, size, `${name}: kept whole`);
    h.assertEqual(await readFile(file, "utf8"), '{\n  "stuck": []\n}', `${name}: written anew`);
    const [pid] = await h.programPids();
    const peak = await peakOf(pid);
    console.log(`${name}: program peak ${(peak / MiB).toFixed(0)} MiB`);
    h.assert(peak < PEAK_BOUND, `${name}: peak ${(peak / MiB).toFixed(0)} MiB stays bounded`);
  }
  await h.endSession();
}
