// What the chat cases share: the child's keys into the input, what the pane shows, gates that
// hold the fake agent until the case has seen a state, and a conversation seeded before start.
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { fakeAgent, fakeAgentRuns } from "./fake_agent.mjs";

/** The English texts the cases look for. */
export const EN = {
  greeting: "Hey! I'm Kibo",
  doneLookRight: "Done! Look right → (tell me if you want to change anything)",
  noOutput: "🤔 Nothing made this time",
  partialSalvaged: "⚠️ Connection blip, but your half-done work is on the right",
  scrollForMore: "↑ Scroll up for older chats",
  allLoaded: "🌱 That's the start of your story",
  writing: "writing",
  reading: "reading",
  sidecarTitle: "Kibo blanked for a sec",
  rateTitle: "Kibo's thinking too fast",
  agentSilentTitle: "Conversation got too long",
  upstreamTitle: "Kibo's upstream stuck",
  maxIterTitle: "Thought too long",
  parentBusy: "The AI service is briefly busy.",
  parentGeneric: "Something went wrong.",
  copied: "Copied!",
  closeConfirmTitle: "Kibo's still building",
};

/** One agent event as a fake-agent step. */
export const say = (event) => ({ out: JSON.stringify(event) });

/** The end of a run that answers `text`. */
export const reply = (text) => [
  say({ type: "content", content: text }),
  say({ type: "metadata", meta: { input_tokens: 10, output_tokens: 20, status: "completed" } }),
  say({ type: "done" }),
];

/** A step that holds the run until `open(h, name)`; each name is used once per case. */
export const gate = (h, name) => ({ wait_for: h.file("fake-agent", `gate-${name}`) });

export async function open(h, name) {
  await mkdir(h.file("fake-agent"), { recursive: true });
  await writeFile(h.file("fake-agent", `gate-${name}`), "");
}

/**
 * Clicks into the input (unless it has the focus: a click puts the caret where it lands) and types the lines as a child does: Shift+Enter between them, Enter
 * last. The text goes in through the element's own key input: the driver's key actions drop a
 * key that repeats the one before it ("ee").
 */
export async function typeAndSend(b, lines) {
  const input = await b.$(".chat textarea");
  if (!(await b.execute(() => document.activeElement === document.querySelector(".chat textarea"))))
    await input.click();
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) {
      await b.keys(["Shift", "Enter"]);
      await b.keys("Shift"); // lets go of the held Shift
    }
    await input.addValue(lines[i]);
  }
  await b.keys("Enter");
}

/** The bubbles of the list, oldest first: [role, shown text]. */
export async function bubbles(b) {
  return b.execute(() =>
    [...document.querySelectorAll(".messages .msg")].map((m) => [
      m.classList.contains("msg-user") ? "user" : "assistant",
      m.querySelector(".msg-text")?.textContent ?? "",
    ]),
  );
}

/** The rows of the busy view's activity list: [mark, verb, summary, status class]. */
export async function activityRows(b) {
  return b.execute(() =>
    [...document.querySelectorAll(".stage-busy-activities .busy-activity")].map((r) => [
      r.querySelector(".busy-activity-emoji")?.textContent ?? "",
      r.querySelector(".busy-activity-verb")?.textContent ?? "",
      r.querySelector(".busy-activity-summary")?.textContent ?? "",
      [...r.classList].find((c) => c.startsWith("is-")) ?? "",
    ]),
  );
}

/** Waits until `read()` gives `expected` (compared as JSON); fails with the last value seen. */
export async function waitForValue(h, read, expected, timeoutMs, what) {
  let last;
  try {
    await h.waitFor(
      async () => JSON.stringify((last = await read())) === JSON.stringify(expected),
      timeoutMs,
      what,
    );
  } catch (e) {
    throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
  }
}

/** Starts the program in English with the fake agent's `runs` and waits for the greeting. */
export async function launchChat(h, runs) {
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, runs)) } });
  await h.waitFor(async () => (await bubbles(b)).length === 1, 20000, "the greeting");
  return b;
}

export const isIdle = async (b) =>
  b.execute(() => {
    const input = document.querySelector(".chat textarea");
    return !!input && !input.disabled && !document.querySelector(".messages .busy");
  });

/** Writes `count` messages into the home's conversation before the program starts. */
export async function seedHistory(h, count, firstSecs, lines = 1) {
  const db = h.file(".pebblix", "state.db");
  await mkdir(path.dirname(db), { recursive: true, mode: 0o700 });
  await promisify(execFile)(path.join(path.dirname(h.binary), "seed_history"), [
    db,
    String(count),
    String(firstSecs),
    String(lines),
  ]);
}

/** A work in the works root, as the agent leaves one: its folder with index.html and .title. */
export async function makeWork(h, folder, title, html) {
  const dir = h.file("Pebblix", folder);
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "index.html"), html);
  await writeFile(path.join(dir, ".title"), title);
  return dir;
}

/** True once the process has ended (a zombie counts: nothing of it runs any more). */
export async function processGone(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

/** The pids of the agent's run `n` and of its grandchildren, once the run recorded them all. */
export async function runPids(h, n, grandchildren) {
  let run;
  await h.waitFor(
    async () => {
      run = (await fakeAgentRuns(h))[n];
      return run && run.grandchildren.length === grandchildren;
    },
    20000,
    `run ${n} with ${grandchildren} grandchildren`,
  );
  return [run.pid, ...run.grandchildren.map((g) => g.pid)];
}

/** The text of the first element matching `selector` as drawn in the page, or null; read
 * from the page, so an element still fading in counts too. */
export const textOf = (b, selector) =>
  b.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
