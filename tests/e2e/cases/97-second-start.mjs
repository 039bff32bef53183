// One program per home. A second start on the same home brings the first window forward and ends
// without a window of its own; with the first hung (stopped), the second waits for it as for a
// first still starting, showing the child a notice that the program is starting, and only once
// the bound (the tests' short one) has passed tells the child in a dialog that the program is
// already open, and ends once that is closed.
import { isOfType, pressEscapeIn, startBeside, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the program beside the one running, as a child would from the desktop.
const secondStart = (h, env) => startBeside(h, h.binary, [], env);
const BOUND_MS = 5000;
const ofType = (h, ids, type) => ids.filter((id) => isOfType(h, id, type));

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
  const [first] = await h.programPids();
  h.assert(first > 0, "the first program runs");
  const windows = visibleWindows(h);
  const logged = h.log.join("").length;

  // The first comes forward; the second ends with no window of its own.
  const second = secondStart(h);
  await Promise.race([second.ended, sleep(60000)]);
  h.assertEqual(second.exitCode, 0, `the second start ends: ${second.err}`);
  h.assert(second.err.includes("窗口已带到前面"), `the second was answered: ${second.err}`);
  h.assert(
    h.log.join("").slice(logged).includes("把窗口带到前面"),
    "the first brought its window forward",
  );
  h.assertEqual(visibleWindows(h).length, windows.length, "no second window came up");
  h.assertEqual((await h.programPids()).length, 1, "one program runs");
  h.assert((await h.invoke("load_works")).ok, "the first still answers");

  // A hung first instance: the second waits out the bound, then says so in its dialog.
  process.kill(first, "SIGSTOP");
  const hung = secondStart(h, { PEBBLIX_FIRST_START_BOUND_MS: String(BOUND_MS) });
  try {
    let notices = [];
    await h.waitFor(
      async () =>
        (notices = ofType(h, visibleWindows(h, hung.process.pid), "SPLASH")).length > 0 ||
        hung.exitCode !== null,
      60000,
      "the notice that the program is starting",
    );
    h.assertEqual(hung.exitCode, null, `the second waits: ${hung.err}`);
    // The notice is there only while the second waits: whenever it is seen, no dialog yet.
    h.assertEqual(
      ofType(h, visibleWindows(h, hung.process.pid), "DIALOG"),
      [],
      "the notice shows while the second waits, before its dialog",
    );
    let dialogs = [];
    await h.waitFor(
      async () =>
        (dialogs = ofType(h, visibleWindows(h, hung.process.pid), "DIALOG")).length > 0 ||
        hung.exitCode !== null,
      90000,
      "the dialog",
    );
    h.assertEqual(hung.exitCode, null, `the second waits on its dialog: ${hung.err}`);
    h.assert(
      hung.err.includes("请它把窗口带到前面 (最多等 5 s)"),
      `the second found the home held and asked: ${hung.err}`,
    );
    h.assert(
      Date.now() - hung.began >= BOUND_MS,
      `the dialog came ${Date.now() - hung.began} ms after the start, before the bound`,
    );
    h.assertEqual(visibleWindows(h, hung.process.pid).length, 1, "one window: the dialog");
    await h.waitFor(
      async () => hung.err.includes("已经开着了, 但它没有回应"),
      30000,
      "why, on standard error",
    );
    pressEscapeIn(h, dialogs[0]);
    await Promise.race([hung.ended, sleep(30000)]);
    h.assertEqual(hung.exitCode, 101, "the exit code of a start that did not come up");
  } finally {
    if (hung.exitCode === null) hung.process.kill("SIGKILL");
    process.kill(first, "SIGCONT");
  }
  h.assert((await h.invoke("load_works")).ok, "the first answers again once it goes on");
  h.assertEqual((await h.programPids()).length, 1, "still one program");
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();

  // Its lock went with it: the next start is the first again.
  const again = await h.launch();
  await h.waitFor(async () => (await again.$(".chat textarea")).isExisting(), 20000, "a new start");
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
}
