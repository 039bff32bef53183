// A work that never yields, written by the agent during a turn, holds the app page's thread
// (they share one web process). The shell's watchdog ends that process and loads the page
// again: before it does, the turn has ended (agent killed, its messages stored before the page
// reads the history) and the work is marked. The driver drops its session with the
// web process, so what the page then shows is checked after a restart: nothing freezes, the work
// is not on the stage but in the gallery, the page at the address the shell came back with shows
// the stuck card; opening the work on purpose recovers the same way again.
import { readFile } from "node:fs/promises";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { alive, sendChat, textOf, writeCall } from "../stage.mjs";

const SPIN_AFTER_MS = 3000;
// The page stamps its load time, so the freeze's moment is known exactly.
const spinning =
  `<!doctype html><html><head><meta charset="utf-8"><title>spin</title></head><body>` +
  `<h1 id="heading"></h1><script>var at = Date.now();` +
  `document.getElementById("heading").textContent = "spin " + at;` +
  `setTimeout(function () { for (;;) {} }, ${SPIN_AFTER_MS});</script></body></html>`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (h, text) => h.log.join("").split(text).length - 1;

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_spin");
  const index = `${folder}/index.html`;
  const turn = [writeCall("t1", index, spinning), { hang: true }];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 60000, "the chat");
  await sendChat(b, "make a spinner");

  // The frame shows the page; read its stamp before it spins.
  let loadedAt = 0;
  await h.waitFor(
    async () => {
      const frame = await b.$("iframe.stage-frame");
      if (!(await frame.isExisting())) return false;
      await b.switchFrame(frame);
      try {
        const text = await b.execute(() => document.getElementById("heading")?.textContent ?? "");
        loadedAt = Number(/^spin (\d+)$/.exec(text)?.[1] ?? 0);
      } finally {
        await b.switchToParentFrame();
      }
      return loadedAt > 0;
    },
    60000,
    "the spinning page in the frame",
  );
  const agent = (await fakeAgentRuns(h))[0].pid;
  h.assert(alive(agent), "the turn is in flight when the page freezes");

  // The order of what the program did tells the recovery, not the time it took: the turn ended
  // (its agent killed, its messages stored) before the page was loaded again.
  await h.waitFor(async () => count(h, "→ page loaded") === 2, 120000, "the page to load again");
  h.assert(!alive(agent), "the agent is ended");
  const log = h.log.join("");
  const reloadAt = log.lastIndexOf("→ page loaded");
  for (const line of ["ending its web process", "cancel_xiaomu: killing", "ask_xiaomu 持久化"])
    h.assert(log.indexOf(line) >= 0 && log.indexOf(line) < reloadAt, `"${line}" before the reload`);
  const address = /→ loading the page again: (\S+)/.exec(log)?.[1];
  h.assert(address?.startsWith("pebblix://localhost/?stuck="), `the address named: ${address}`);
  const marks = JSON.parse(await readFile(h.file(".pebblix", "stuck_works.json"), "utf8"));
  h.assertEqual(
    marks.stuck.map((m) => m.folder),
    [folder],
    "the work is marked",
  );

  // The driver lost its session: end this program and start again.
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.waitForExit(10000);
  await h.endSession();
  await h.stopDriver();
  await h.startDriver();
  const b2 = await h.launch();
  // The greeting shows before the stored history has loaded: wait for the history itself.
  const chat = () =>
    b2.execute(() => [...document.querySelectorAll(".messages .msg")].map((m) => m.textContent));
  await h
    .waitFor(
      async () => (await chat()).some((m) => m.includes("make a spinner")),
      60000,
      "the history",
    )
    .catch(() => {});
  const shown = await chat();
  h.assert(
    shown.some((m) => m.includes("make a spinner")),
    `the ask is in the history: ${shown}`,
  );
  // Past the moment the work would spin again: a page that froze would answer nothing.
  await sleep(SPIN_AFTER_MS + 7000);
  const listed = await h.invoke("load_works");
  h.assert(listed.ok, `the page answers after 10 s: ${JSON.stringify(listed)}`);
  h.assertEqual(
    listed.value.map((w) => [w.title, w.stuck]),
    [["e2e spin", true]],
    "the gallery lists the work, marked",
  );
  h.assert(!(await b2.$("iframe.stage-frame").isExisting()), "the work is not on the stage");
  h.assertEqual(count(h, "ending its web process"), 1, "nothing froze after the restart");

  // What the page shows at the address the shell came back with.
  await b2.url(address);
  await h.waitFor(async () => (await b2.$(".error-card")).isExisting(), 60000, "the stuck card");
  h.assertEqual(
    await textOf(b2, ".error-title"),
    "This work got stuck",
    "the card in the child's words",
  );
  h.assertEqual(
    await textOf(b2, ".error-tip"),
    "Kibo stopped it — it's still in your Works",
    "the card's tip",
  );
  h.assert(!(await b2.$(".error-retry").isExisting()), "no Retry on a stuck work's card");
  h.assertEqual(
    await b2.execute(() => document.querySelector(".error-raw pre")?.textContent),
    `The work's folder:\n${folder}`,
    "the parent detail names the folder",
  );

  // Opening it on purpose: the same recovery, never a dead window.
  await h.waitFor(async () => (await b2.$(".stage-gallery-btn")).isEnabled(), 60000, "works");
  await b2.$(".stage-gallery-btn").click();
  await b2.$('.gallery-card[title="e2e spin"]').click();
  const loads = count(h, "→ page loaded");
  await h.waitFor(
    async () => count(h, "→ page loaded") > loads,
    120000,
    "the page to come back after opening the work again",
  );
  h.assertEqual(count(h, "ending its web process"), 2, "the watchdog stepped in again");
  h.assert((await h.programPids()).length > 0, "the program runs on");
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.endSession();
}
