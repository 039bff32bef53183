// One window per home however the program is started: ten starts at once on a fresh home (a child
// clicking the icon again and again), and a second start while the first is still starting (here
// held still, as a loaded machine would, until the second has found the home held). Each time one
// main window comes up, no start shows a dialog, every other start ends with 0, and so does every
// later one.
import { startBeside, stopRun, visibleWindows, windowType } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const start = (h) => startBeside(h, h.binary);
const isDialog = (h, id) => windowType(h, id).includes("_NET_WM_WINDOW_TYPE_DIALOG");

/** The one start of `runs` still running once every other has ended, with its one main window. */
async function oneWindow(h, runs, what) {
  await h.waitFor(
    async () => runs.filter((r) => r.exitCode === null).length <= 1,
    120000,
    `${what}: every start but one ends`,
  );
  const left = runs.filter((r) => r.exitCode === null);
  h.assertEqual(left.length, 1, `${what}: one program runs: ${runs.map((r) => r.err).join("\n")}`);
  const [first] = left;
  for (const r of runs)
    if (r !== first) {
      h.assertEqual(r.exitCode, 0, `${what}: a later start ends with 0: ${r.err}`);
      h.assert(r.err.includes("窗口已带到前面"), `${what}: brought the first forward: ${r.err}`);
    }
  let windows = [];
  await h.waitFor(
    async () => (windows = visibleWindows(h, first.process.pid)).length > 0,
    60000,
    `${what}: the first's window`,
  );
  h.assertEqual(windows.length, 1, `${what}: one window of the first`);
  h.assert(!isDialog(h, windows[0]), `${what}: the first's window is its main window`);
  const dialogs = visibleWindows(h).filter((id) => isDialog(h, id));
  h.assertEqual(dialogs.length, 0, `${what}: no dialog on the screen`);
  h.assertEqual((await h.programPids()).length, 1, `${what}: one program for the home`);
  return first;
}

/** A start once the first is up: brought forward, ending with 0, still one window. */
async function laterStart(h, first, what) {
  const later = start(h);
  await Promise.race([later.ended, sleep(90000)]);
  h.assertEqual(later.exitCode, 0, `${what}: a later start ends with 0: ${later.err}`);
  h.assert(later.err.includes("窗口已带到前面"), `${what}: it was answered: ${later.err}`);
  h.assertEqual(visibleWindows(h, first.process.pid).length, 1, `${what}: still one window`);
}

export default async function (h) {
  // Ten at once on a home that has no data folder yet.
  const ten = Array.from({ length: 10 }, () => start(h));
  try {
    const first = await oneWindow(h, ten, "ten at once");
    await laterStart(h, first, "ten at once");
  } finally {
    for (const r of ten) await stopRun(r);
  }

  // A second start while the first is starting: the first has taken the lock (it says which relay
  // it will use) but has no window and no listener yet, and stays so until the second has found
  // the home held and has waited longer than any short wait of its own.
  const first = start(h);
  let second;
  try {
    await h.waitFor(async () => first.err.includes("→ Provider ="), 60000, "the first's start");
    process.kill(first.process.pid, "SIGSTOP");
    second = start(h);
    await h.waitFor(
      async () => second.err.includes("请它把窗口带到前面") || second.exitCode !== null,
      60000,
      "the second finds the home held",
    );
    await sleep(3000);
    h.assertEqual(second.exitCode, null, `the second waits for the first: ${second.err}`);
    process.kill(first.process.pid, "SIGCONT");
    await oneWindow(h, [first, second], "during the first's start-up");
    await laterStart(h, first, "during the first's start-up");
  } finally {
    if (first.exitCode === null) process.kill(first.process.pid, "SIGCONT");
    if (second) await stopRun(second);
    await stopRun(first);
  }
}
