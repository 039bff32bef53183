// A frozen first (stopped) and three starts at once: while they wait for it the child is shown a
// small notice that the program is starting, before the dialog; of the three starts at most
// one has a window on the screen at any time, the notice and then the one dialog; the other two
// end with 101 without one. The bound is the tests' short one.
import { isOfType, pressEscapeIn, startBeside, stopRun, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const BOUND_MS = 8000;

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
  const [first] = await h.programPids();
  process.kill(first, "SIGSTOP");
  const starts = [];
  try {
    for (let i = 0; i < 3; i++)
      starts.push(startBeside(h, h.binary, [], { PEBBLIX_FIRST_START_BOUND_MS: String(BOUND_MS) }));
    // Every window of the three, by kind, as long as one of them runs.
    let most = 0;
    let notice = null; // ms after the starts when a notice was first seen
    let dialog = null;
    const began = Date.now();
    while (starts.some((s) => s.exitCode === null) && Date.now() - began < 90000) {
      const shown = starts.flatMap((s) =>
        s.exitCode === null ? visibleWindows(h, s.process.pid) : [],
      );
      most = Math.max(most, shown.length);
      for (const id of shown) {
        if (notice === null && isOfType(h, id, "SPLASH")) notice = Date.now() - began;
        if (dialog === null && isOfType(h, id, "DIALOG")) dialog = { id, at: Date.now() - began };
      }
      if (dialog && starts.filter((s) => s.exitCode === null).length === 1) break;
      await sleep(100);
    }
    h.assert(dialog !== null, "the dialog of a first that did not answer");
    h.assert(
      notice !== null && notice < dialog.at,
      `a notice while they wait, before the dialog (at ${notice} ms, the dialog at ${dialog.at} ms)`,
    );
    h.assert(dialog.at >= BOUND_MS, `the dialog came at ${dialog.at} ms, before the bound`);
    h.assertEqual(most, 1, "at most one window of the three starts at a time");
    const left = starts.filter((s) => s.exitCode === null);
    h.assertEqual(left.length, 1, "only the start with the dialog still runs");
    for (const s of starts)
      if (s !== left[0]) {
        h.assertEqual(s.exitCode, 101, `a start that did not come up: ${s.err}`);
        h.assert(s.err.includes("这次不再弹出"), `no dialog of its own: ${s.err}`);
      }
    // Written before its dialog came up, but read here only when the pipe's turn comes.
    await h.waitFor(async () => left[0].err.includes("没有回应"), 30000, "why, on standard error");
    pressEscapeIn(h, dialog.id);
    await Promise.race([left[0].ended, sleep(30000)]);
    h.assertEqual(left[0].exitCode, 101, "the dialog's start ends once it is closed");
  } finally {
    try {
      process.kill(first, "SIGCONT");
    } catch {
      // gone: what failed is said by the error above
    }
    for (const s of starts) await stopRun(s);
  }
  // The first goes on, and a later start brings it forward.
  h.assert((await h.invoke("load_works")).ok, "the first answers again");
  const later = startBeside(h, h.binary);
  await Promise.race([later.ended, sleep(60000)]);
  h.assertEqual(later.exitCode, 0, `a later start is answered: ${later.err}`);
  h.assertEqual((await h.programPids()).length, 1, "one program");
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
}
