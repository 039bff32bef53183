// Helpers for the cases of the stage and the gallery: typing into the chat, reading the work
// frame, a go-ahead file for a fake agent's "wait_for" step.
import { writeFile } from "node:fs/promises";
import { pressKeys } from "./harness.mjs";

export { textOf } from "./chat.mjs";

/** Types `text` into the chat input and sends it with Enter. */
export async function sendChat(b, text) {
  const input = await b.$(".chat textarea");
  await input.click();
  await pressKeys(b, [...text, "Enter"]);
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

/** Lets a fake agent waiting on `path` go on. */
export const goAhead = (path) => writeFile(path, "");

/** A tool_use line of the agent that writes `path`. */
export const writeEvent = (id, path) =>
  JSON.stringify({ type: "tool_use", id, name: "write_file", input: { path } });

/** One agent round that writes `text` to `index`, reports the write, says `reply` and ends. */
export const pageTurn = (index, text, reply) => [
  { write: index, text },
  { out: writeEvent("t1", index) },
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
