// Helpers for the cases of the stage and the gallery: typing into the chat, reading the work
// frame, a go-ahead file for a fake agent's "wait_for" step.
import { readFile, writeFile } from "node:fs/promises";
import { dirname } from "node:path";
import { pressKeys } from "./harness.mjs";

export { textOf } from "./chat.mjs";

/** Types `text` into the chat input and sends it with Enter. */
export async function sendChat(b, text) {
  const input = await b.$(".chat textarea");
  await input.click();
  await pressKeys(b, [...text, "Enter"]);
}

/**
 * Opens the gallery as a child can: its button is off until the works are listed, and a click
 * on it then does nothing.
 */
export async function openGallery(h, b) {
  const button = await b.$(".stage-gallery-btn");
  await h.waitFor(() => button.isEnabled(), 20000, "the works listed (the gallery button on)");
  await button.click();
}

/**
 * Keeps, in the app page, every `{ e2eStep }` message the work frames post, in order; resolves to
 * `{ steps, clear }`, which read and empty that list.
 */
export async function keepFrameSteps(b) {
  await b.execute(() => {
    window.__e2eSteps = [];
    window.addEventListener("message", (e) => {
      if (e.data && typeof e.data.e2eStep === "string") window.__e2eSteps.push(e.data.e2eStep);
    });
  });
  return {
    steps: () => b.execute(() => window.__e2eSteps.slice()),
    clear: () => b.execute(() => (window.__e2eSteps.length = 0)),
  };
}

/** The text of `selector` inside the work frame, or null while the frame or the element is missing. */
export async function frameText(b, selector) {
  const frame = await b.$("iframe.stage-frame");
  if (!(await frame.isExisting())) return null;
  await b.switchFrame(frame);
  try {
    const el = await b.$(selector);
    return (await el.isExisting()) ? await el.getText() : null;
  } finally {
    await b.switchToParentFrame();
  }
}

/** Runs `act` inside the work frame. */
export async function inFrame(b, act) {
  await b.switchFrame(await b.$("iframe.stage-frame"));
  try {
    return await act();
  } finally {
    await b.switchToParentFrame();
  }
}

/** The saved values in a work folder's store file as they stand, or null while it has none. */
export async function storedValues(folder) {
  try {
    return JSON.parse(await readFile(`${folder}/.pebblix-kv.json`, "utf8"));
  } catch {
    return null;
  }
}

/** Lets a fake agent waiting on `path` go on. */
export const goAhead = (path) => writeFile(path, "");

/**
 * One tool call as a real agent makes it: announced, then after a pause (`pause` ms, else the
 * fake agent's FAKE_AGENT_TOOL_PAUSE_MS, else 150 ms) its tool's own steps, then its result.
 */
export const toolCall = (id, name, input, does, pause) => ({
  tool: { id, name, input },
  does,
  ...(pause === undefined ? {} : { pause_ms: pause }),
});

/** A write_file (or edit_file) call of `path`: the folder and the page are made after it is announced. */
export const writeCall = (id, path, text, { name = "write_file", pause } = {}) =>
  toolCall(id, name, { path }, [{ write: path, text }], pause);

/** An exec_shell call that makes the folder `dir` (and its parents). */
export const mkdirCall = (id, dir, pause) =>
  toolCall(id, "exec_shell", { command: `mkdir -p '${dir}'` }, [{ mkdir: dir }], pause);

/** An exec_shell call whose command /bin/sh runs in the works root once it is announced. */
export const shellCall = (id, command, pause) =>
  toolCall(id, "exec_shell", { command }, [{ sh: command }], pause);

/**
 * An exec_shell call that makes the folder of `file` and writes `text` to it with a here-document:
 * the page is written by the shell, not by a write_file the runner could tell.
 */
export const shellWriteCall = (id, file, text, pause) =>
  shellCall(id, `mkdir -p '${dirname(file)}' && cat > '${file}' <<'EOF'\n${text}\nEOF`, pause);

/** Calls announced together (every tool_use first), then run in turn, then every result. */
export const calls = (...steps) => ({ calls: steps });

/**
 * Calls announced together and run in turn, as `calls`, with the results in the order of
 * `answers` (indexes of the calls): a real agent may answer a later call first.
 */
export const callsAnswered = (answers, ...steps) => ({ calls: steps, answers });

/** One agent round that writes `text` to `index` as a real agent does, says `reply` and ends. */
export const pageTurn = (index, text, reply, pause) => [
  writeCall("t1", index, text, { pause }),
  { out: JSON.stringify({ type: "content", content: reply }) },
  { out: JSON.stringify({ type: "done" }) },
];

/** A page with one heading, the way a fake agent writes it. */
export const page = (heading, body = "") =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${heading}</title></head>` +
  `<body><h1 id="heading">${heading}</h1>${body}</body></html>`;

/** Whether a process is still there. */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
