// A read-only data folder. Without a lock file none can be made there: the program still starts
// (and says on standard error that it has no lock). With the lock file an earlier start left, the
// lock is still taken. Either way no socket can be made in the folder, and a second start finds
// the first at the home's name, outside the folder: it brings the first window forward and ends.
// Each start runs in a mount namespace of its own where the data folder is mounted read-only.
import { writeFile } from "node:fs/promises";
import { seedHistory } from "../chat.mjs";
import { startBeside, stopRun as stop, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The program, exec'd in the same process once the data folder is read-only.
function readOnlyStart(h, data, env = {}) {
  const script = 'mount --bind "$D" "$D" && mount -o remount,bind,ro "$D" && exec "$B"';
  return startBeside(h, "unshare", ["-m", "--propagation", "private", "sh", "-c", script], {
    D: data,
    B: h.binary,
    ...env,
  });
}

/** A second start on the read-only home: it brings the first forward and ends with 0. */
async function comesToTheFirst(h, data, first, what) {
  const second = readOnlyStart(h, data);
  try {
    await Promise.race([second.ended, sleep(90000)]);
    h.assertEqual(second.exitCode, 0, `${what}: the second ends with 0: ${second.err}`);
    h.assert(second.err.includes("窗口已带到前面"), `${what}: it was answered: ${second.err}`);
    h.assertEqual(visibleWindows(h, second.process.pid).length, 0, `${what}: no window of its own`);
    h.assertEqual(visibleWindows(h, first.process.pid).length, 1, `${what}: the first's window`);
  } finally {
    await stop(second);
  }
}

async function windowOf(h, run, what) {
  let found = [];
  await h.waitFor(
    async () => (found = visibleWindows(h, run.process.pid)).length > 0 || run.exitCode !== null,
    60000,
    what,
  );
  h.assertEqual(run.exitCode, null, `${what}: the program runs: ${run.err}`);
  return found;
}

export default async function (h) {
  const data = h.file(".pebblix");
  await seedHistory(h, 4, 1_700_000_000);

  const unlocked = readOnlyStart(h, data);
  try {
    await windowOf(h, unlocked, "the window without a lock");
    await h.waitFor(
      async () => unlocked.err.includes("state.db 检查完好"),
      30000,
      "the start's lines on stderr",
    );
    h.assert(
      unlocked.err.includes("没能加锁") && unlocked.err.includes("Read-only file system"),
      `why no lock was taken: ${unlocked.err}`,
    );
    await comesToTheFirst(h, data, unlocked, "without a lock");
  } finally {
    await stop(unlocked);
  }

  await writeFile(`${data}/instance.lock`, "");
  const first = readOnlyStart(h, data);
  try {
    await windowOf(h, first, "the first window, holding the lock");
    await h.waitFor(async () => first.err.includes("state.db 检查完好"), 30000, "its lines");
    h.assert(!first.err.includes("没能加锁"), `the lock was taken: ${first.err}`);
    h.assert(
      first.err.includes("instance.sock 没法监听"),
      `no socket in the read-only folder: ${first.err}`,
    );
    await comesToTheFirst(h, data, first, "with the lock");
  } finally {
    await stop(first);
  }
}
