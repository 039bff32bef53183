// The lock cannot be lost: with a FIFO, a folder or a link to /dev/full at the lock's name, the
// first start sets it aside and takes the lock, and a second start brings that first forward;
// with the lock file deleted while the first runs, a second start still finds the first (on its
// socket) and opens no window of its own.
import { execFileSync } from "node:child_process";
import { mkdir, readdir, rm, symlink } from "node:fs/promises";
import { startBeside, stopRun, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const start = (h) => startBeside(h, h.binary);

async function windowUp(h, run, what) {
  let windows = [];
  await h.waitFor(
    async () => (windows = visibleWindows(h, run.process.pid)).length > 0 || run.exitCode !== null,
    60000,
    `${what}: the first's window`,
  );
  h.assertEqual(run.exitCode, null, `${what}: the first runs: ${run.err}`);
  h.assertEqual(windows.length, 1, `${what}: one window`);
}

/** A second start: it brings the first forward and ends with 0; one window, one program. */
async function secondComesToTheFirst(h, first, what) {
  const second = start(h);
  await Promise.race([second.ended, sleep(90000)]);
  h.assertEqual(second.exitCode, 0, `${what}: the second ends with 0: ${second.err}`);
  h.assert(second.err.includes("窗口已带到前面"), `${what}: it was answered: ${second.err}`);
  h.assert(!second.err.includes("没能加锁"), `${what}: no start without the lock: ${second.err}`);
  h.assertEqual(visibleWindows(h, second.process.pid).length, 0, `${what}: no window of its own`);
  h.assertEqual(visibleWindows(h, first.process.pid).length, 1, `${what}: the first's one window`);
  h.assertEqual((await h.programPids()).length, 1, `${what}: one program for the home`);
}

export default async function (h) {
  const data = h.file(".pebblix");
  const lock = `${data}/instance.lock`;
  await mkdir(data, { recursive: true, mode: 0o700 });
  const odd = [
    ["a FIFO", async () => execFileSync("mkfifo", [lock])],
    ["a folder", async () => mkdir(lock)],
    ["a link to /dev/full", async () => symlink("/dev/full", lock)],
  ];
  for (const [what, plant] of odd) {
    await rm(lock, { recursive: true, force: true });
    await plant();
    const first = start(h);
    try {
      await windowUp(h, first, what);
      h.assert(!first.err.includes("没能加锁"), `${what}: the first took the lock: ${first.err}`);
      // Its standard error is read as it comes: the line may still be on its way.
      await h.waitFor(
        async () => first.err.includes("不是普通文件, 已移到"),
        20000,
        `${what}: set aside: ${first.err}`,
      );
      await secondComesToTheFirst(h, first, what);
    } finally {
      await stopRun(first);
    }
  }
  const kept = (await readdir(data)).filter((n) => n.startsWith("instance.lock.broken-"));
  h.assertEqual(kept.length, odd.length, `each odd file is kept aside: ${kept}`);

  // The lock file deleted while the first runs.
  const first = start(h);
  try {
    await windowUp(h, first, "deleted");
    await rm(lock);
    await secondComesToTheFirst(h, first, "deleted");
    await secondComesToTheFirst(h, first, "deleted, again");
  } finally {
    await stopRun(first);
  }
}
