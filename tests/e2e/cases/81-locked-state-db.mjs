// A state.db that another program holds locked is no fault of the file: nothing is moved, no
// window comes up, and the start ends with a dialog on the display that says why; the process
// ends with 101 once it is closed.
import { execFileSync, spawn } from "node:child_process";
import { mkdir, readdir } from "node:fs/promises";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The windows of the case's display with exactly this name.
function windowsNamed(h, name) {
  try {
    const out = execFileSync("xdotool", ["search", "--name", `^${name}$`], {
      env: h.env,
      encoding: "utf8",
    });
    return out.split("\n").filter(Boolean);
  } catch {
    return []; // none found
  }
}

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

  const program = spawn(h.binary, [], {
    env: { ...h.env, LANGUAGE: "en" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  program.stderr.on("data", (c) => (err += c.toString()));
  let exitCode = null;
  const ended = new Promise((r) =>
    program.once("exit", (code) => {
      exitCode = code;
      r();
    }),
  );
  try {
    let dialogs = [];
    await h.waitFor(
      async () => (dialogs = windowsNamed(h, "Pebblix Zuva")).length > 0 || exitCode !== null,
      60000,
      "the dialog",
    );
    h.assertEqual(exitCode, null, `the program waits on its dialog: ${err}`);
    h.assertEqual(dialogs.length, 1, "one window: the dialog, no main window");
    const type = execFileSync("xprop", ["-id", dialogs[0], "_NET_WM_WINDOW_TYPE"], {
      env: h.env,
      encoding: "utf8",
    });
    h.assert(type.includes("_NET_WM_WINDOW_TYPE_DIALOG"), `a dialog: ${type}`);
    h.assert(
      err.includes(`打开 StateStore 失败: failed to open state db ${db}: database is locked`),
      `the step and the cause on standard error: ${err}`,
    );
    h.assertEqual(await lasting(data), before, "nothing is moved");

    // Closed with its button's key, the start ends.
    execFileSync("xdotool", ["windowfocus", "--sync", dialogs[0]], { env: h.env });
    execFileSync("xdotool", ["key", "Escape"], { env: h.env });
    await Promise.race([ended, sleep(30000)]);
    h.assertEqual(exitCode, 101, "the exit code of a failed start");
  } finally {
    if (exitCode === null) program.kill("SIGKILL");
    holder.stdin.end();
  }
  await new Promise((r) => (holder.exitCode !== null ? r() : holder.once("exit", r)));
  const rows = execFileSync("sqlite3", [db, "SELECT x FROM t;"], { encoding: "utf8" });
  h.assertEqual(rows, "mine\n", "the file is as it was");
}
