// A state.db that another program holds locked is no fault of the file: nothing is moved, no
// window comes up, and the start ends with a dialog on the display that says why; the process
// ends with 101 once it is closed.
import { execFileSync, spawn } from "node:child_process";
import { mkdir, readdir } from "node:fs/promises";
import { pressEscapeIn, startBeside, windowType, windowsNamed } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The folder's files, without the lock and the socket of the program that runs for the home.
const lasting = async (dir) =>
  (await readdir(dir)).filter((n) => !n.startsWith("instance.")).sort();

export default async function (h) {
  const data = h.file(".pebblix");
  const db = `${data}/state.db`;
  await mkdir(data, { recursive: true });
  execFileSync("sqlite3", [db, "CREATE TABLE t (x); INSERT INTO t VALUES ('mine');"]);

  // Holds the file locked until its input ends.
  const holder = spawn("sqlite3", [db], { stdio: ["pipe", "pipe", "pipe"] });
  let said = "";
  holder.stdout.on("data", (c) => (said += c.toString()));
  holder.stdin.write("PRAGMA locking_mode = EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await h.waitFor(async () => said.includes("held"), 10000, "the lock");
  const before = await lasting(data);

  const run = startBeside(h, h.binary);
  try {
    let dialogs = [];
    await h.waitFor(
      async () => (dialogs = windowsNamed(h, "Pebblix Zuva")).length > 0 || run.exitCode !== null,
      60000,
      "the dialog",
    );
    h.assertEqual(run.exitCode, null, `the program waits on its dialog: ${run.err}`);
    h.assertEqual(dialogs.length, 1, "one window: the dialog, no main window");
    const type = windowType(h, dialogs[0]);
    h.assert(type.includes("_NET_WM_WINDOW_TYPE_DIALOG"), `a dialog: ${type}`);
    // Written before the dialog came up, but read here only when the pipe's turn comes.
    await h.waitFor(
      async () =>
        run.err.includes(`打开 StateStore 失败: failed to open state db ${db}: database is locked`),
      30000,
      "the step and the cause on standard error",
    );
    h.assertEqual(await lasting(data), before, "nothing is moved");

    // Closed with its button's key, the start ends.
    pressEscapeIn(h, dialogs[0]);
    await Promise.race([run.ended, sleep(30000)]);
    h.assertEqual(run.exitCode, 101, "the exit code of a failed start");
  } finally {
    if (run.exitCode === null) run.process.kill("SIGKILL");
    holder.stdin.end();
  }
  await new Promise((r) => (holder.exitCode !== null ? r() : holder.once("exit", r)));
  const rows = execFileSync("sqlite3", [db, "SELECT x FROM t;"], { encoding: "utf8" });
  h.assertEqual(rows, "mine\n", "the file is as it was");
}
