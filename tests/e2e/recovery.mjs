// Helpers for the cases of a lost app page: a work that spins, the program's log counted, a
// restart after the driver lost its session with the web process, the stored history read back.
import { readdir } from "node:fs/promises";
import { fakeAgent } from "./fake_agent.mjs";
import { alive, frameText, sendChat, writeCall } from "./stage.mjs";

export const SPIN_AFTER_MS = 3000;

/** A page that stamps its load time in its heading, then spins `SPIN_AFTER_MS` later. */
export const spinningPage = (name) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${name}</title></head><body>` +
  `<h1 id="heading"></h1><script>var at = Date.now();` +
  `document.getElementById("heading").textContent = "spin " + at;` +
  `setTimeout(function () { for (;;) {} }, ${SPIN_AFTER_MS});</script></body></html>`;

/**
 * Starts the program and asks for a work that the agent writes as a spinning page (~/Pebblix/
 * e2e_spin) and then hangs; resolves once the page is in the frame, before it spins.
 */
export async function spinThroughTurn(h, ask) {
  const folder = h.file("Pebblix", "e2e_spin");
  const index = `${folder}/index.html`;
  const turn = [writeCall("t1", index, spinningPage("spin")), { hang: true }];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 10000, "the chat");
  await sendChat(b, ask);
  await h.waitFor(
    async () => /^spin \d+$/.test((await frameText(b, "#heading")) ?? ""),
    15000,
    "the spinning page in the frame",
  );
  return { b, folder };
}

/** How often `text` occurs in the driver's and program's output so far. */
export const count = (h, text) => h.log.join("").split(text).length - 1;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The address the program loaded its page again with, when it did. */
export const reloadAddress = (h) => /→ loading the page again: (\S+)/.exec(h.log.join(""))?.[1];

/** Ends this program (the driver lost its session) and starts it again. */
export async function restart(h) {
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.waitForExit(10000);
  await h.endSession();
  await h.stopDriver();
  await h.startDriver();
  return h.launch();
}

/** The messages the chat shows. */
export const chatTexts = (b) =>
  b.execute(() => [...document.querySelectorAll(".messages .msg")].map((m) => m.textContent));

/**
 * Waits until the page shows the stored history holding `ask` and has the works listed, so the
 * start-up pick has had what it needs: from then on whatever it puts up is on the stage.
 */
export async function waitForHistoryAndWorks(h, b, ask, works) {
  await h.waitFor(
    async () => (await chatTexts(b)).some((m) => m.includes(ask)),
    20000,
    "the stored history",
  );
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn").getText()) === `Works ${works}`,
    20000,
    "the works listed",
  );
}

/** Names in ~/.pebblix set aside from stuck_works.json. */
export async function setAsideMarks(h) {
  return (await readdir(h.file(".pebblix"))).filter((n) =>
    n.startsWith("stuck_works.json.broken-"),
  );
}

/** Whether none of `pids` is left. */
export const allGone = (pids) => pids.every((p) => !alive(p));
