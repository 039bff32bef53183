// A read-only data folder. Without a lock file none can be made there: the program still starts
// (and says on standard error that a second start cannot be kept out). With the lock file an
// earlier start left, the lock is still taken: a second start is told the program is open.
// Each start runs in a mount namespace of its own where the data folder is mounted read-only.
import { writeFile } from "node:fs/promises";
import { seedHistory } from "../chat.mjs";
import {
  isOfType,
  pressEscapeIn,
  startBeside,
  stopRun as stop,
  visibleWindows,
} from "../desktop.mjs";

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
  } finally {
    await stop(unlocked);
  }

  await writeFile(`${data}/instance.lock`, "");
  const first = readOnlyStart(h, data);
  try {
    await windowOf(h, first, "the first window, holding the lock");
    await h.waitFor(async () => first.err.includes("state.db 检查完好"), 30000, "its lines");
    h.assert(!first.err.includes("没能加锁"), `the lock was taken: ${first.err}`);
    // The first cannot listen there: the second waits out the bound (the tests' short one).
    const second = readOnlyStart(h, data, { PEBBLIX_FIRST_START_BOUND_MS: "3000" });
    try {
      let dialogs = [];
      await h.waitFor(
        async () =>
          (dialogs = visibleWindows(h, second.process.pid).filter((id) =>
            isOfType(h, id, "DIALOG"),
          )).length > 0 || second.exitCode !== null,
        60000,
        "the second start's dialog",
      );
      h.assertEqual(second.exitCode, null, `the second waits on its dialog: ${second.err}`);
      h.assertEqual(dialogs.length, 1, "one window: the dialog");
      await h.waitFor(async () => second.err.includes("没有回应"), 30000, "why, on stderr");
      pressEscapeIn(h, dialogs[0]);
      await Promise.race([second.ended, sleep(30000)]);
      h.assertEqual(second.exitCode, 101, "the second ends once its dialog is closed");
    } finally {
      await stop(second);
    }
  } finally {
    await stop(first);
  }
}
