// The program as the desktop starts it, beside the WebDriver session, and the windows it shows on
// the case's display: for the cases of start-up dialogs and second starts.
import { execFileSync, spawn } from "node:child_process";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs `program` with the case's environment and `env`; resolves nothing, keeps what it says. */
export function startBeside(h, program, args = [], env = {}) {
  const p = spawn(program, args, {
    env: { ...h.env, LANGUAGE: "en", ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const run = { process: p, err: "", exitCode: null, began: Date.now(), endedAt: null };
  p.stderr.on("data", (c) => (run.err += c.toString()));
  run.ended = new Promise((r) =>
    p.once("close", (code) => {
      run.exitCode = code;
      run.endedAt = Date.now();
      r();
    }),
  );
  return run;
}

/** Ends a run that is still there: SIGTERM, then SIGKILL if it does not go. */
export async function stopRun(run) {
  if (run.exitCode !== null) return;
  run.process.kill("SIGTERM");
  await Promise.race([run.ended, sleep(20000)]);
  if (run.exitCode === null) run.process.kill("SIGKILL");
  await run.ended;
}

/** The visible windows of the case's display, or of one process. */
export function visibleWindows(h, pid) {
  const args = ["search", "--onlyvisible"];
  if (pid) args.push("--pid", String(pid));
  else args.push("--name", "");
  try {
    return execFileSync("xdotool", args, { env: h.env, encoding: "utf8" })
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // none found
  }
}

// The windows of the case's display named exactly `name`, as xdotool's search finds them.
function searchNamed(h, name, ...flags) {
  try {
    return execFileSync("xdotool", ["search", ...flags, "--name", `^${name}$`], {
      env: h.env,
      encoding: "utf8",
    })
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // none found
  }
}

/** The windows of the case's display with exactly this name. */
export const windowsNamed = (h, name) => searchNamed(h, name);

/** The window's _NET_WM_WINDOW_TYPE, as xprop prints it. */
export const windowType = (h, id) =>
  execFileSync("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"], { env: h.env, encoding: "utf8" });

/** Whether the window is of that type ("DIALOG", "SPLASH"…); false for one gone meanwhile. */
export function isOfType(h, id, type) {
  try {
    return windowType(h, id).includes(`_NET_WM_WINDOW_TYPE_${type}`);
  } catch {
    return false;
  }
}

/** Closes a dialog with its button's key, as a child on the keyboard does. */
export function pressEscapeIn(h, id) {
  execFileSync("xdotool", ["windowfocus", "--sync", id], { env: h.env });
  execFileSync("xdotool", ["key", "Escape"], { env: h.env });
}

/** The visible windows of the case's display named exactly `name`. */
export const visibleNamed = (h, name) => searchNamed(h, name, "--onlyvisible");

/**
 * A work's dialog as the program draws it (a window titled with the work's folder), once it is
 * on the display: the first visible one that is not `after`, the dialog answered before it.
 */
export async function nextWorkDialog(h, title, after, what) {
  let id;
  await h.waitFor(
    async () => (id = visibleNamed(h, title).find((w) => w !== after)) !== undefined,
    20000,
    what,
  );
  return id;
}

/** Keys pressed in a window, as a child on the keyboard does: the focus first. */
export function keysIn(h, id, ...keys) {
  execFileSync("xdotool", ["windowfocus", "--sync", id], { env: h.env });
  execFileSync("xdotool", ["key", "--delay", "60", ...keys], { env: h.env });
}

/** Text typed into the focused field of a window. */
export function typeIn(h, id, text) {
  execFileSync("xdotool", ["windowfocus", "--sync", id], { env: h.env });
  execFileSync("xdotool", ["type", "--delay", "60", text], { env: h.env });
}
