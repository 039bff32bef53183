// The web process killed from outside 4 s into an agent turn (what the out-of-memory killer does
// too) is recovered as a hang is: the turn ends (no agent or guard left 5 s after the kill, what
// it said stored before the page reads the history), the work on the stage is marked and the
// page comes back at an address that shows the card over a final history; after a restart the
// work is not put back on the stage by itself.
import { readFile } from "node:fs/promises";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import {
  allGone,
  count,
  reloadAddress,
  restart,
  sleep,
  waitForHistoryAndWorks,
  chatTexts,
} from "../recovery.mjs";
import { alive, frameText, page, sendChat, textOf, writeCall } from "../stage.mjs";

const ASK = "make a calm game";

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_calm");
  const index = `${folder}/index.html`;
  const turn = [
    writeCall("t1", index, page("calm")),
    { out: JSON.stringify({ type: "content", content: "working on it" }) },
    { hang: true },
  ];
  const b = await h.launch({
    env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) },
  });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 10000, "the chat");
  const asked = Date.now();
  await sendChat(b, ASK);
  await h.waitFor(async () => (await frameText(b, "#heading")) === "calm", 15000, "the work");
  const run = (await fakeAgentRuns(h))[0];
  await sleep(Math.max(0, asked + 4000 - Date.now()));
  h.assert(alive(run.pid), "the turn is in flight at 4 s");

  const web = await h.homePids((exe) => exe.endsWith("/WebKitWebProcess"));
  h.assert(web.length > 0, "a web process runs");
  const killed = Date.now();
  for (const pid of web) process.kill(pid, "SIGKILL");
  await h.waitFor(async () => count(h, "→ page loaded") === 2, 30000, "the page to load again");
  await sleep(Math.max(0, killed + 5000 - Date.now()));
  h.assert(allGone([run.pid, run.ppid]), "no agent and no guard left 5 s after the kill");

  const log = h.log.join("");
  h.assert(log.includes("web process ended (crashed)"), "the crash is logged as one");
  h.assertEqual(count(h, "ending its web process"), 0, "the watchdog had nothing to do");
  const reloadAt = log.lastIndexOf("→ page loaded");
  for (const line of ["cancel_xiaomu: killing", "ask_xiaomu 持久化", "→ loading the page again"])
    h.assert(log.indexOf(line) >= 0 && log.indexOf(line) < reloadAt, `"${line}" before the reload`);
  const address = reloadAddress(h);
  h.assertEqual(address, `pebblix://localhost/?stuck=${encodeURIComponent(folder)}`, "address");
  const marks = JSON.parse(await readFile(h.file(".pebblix", "stuck_works.json"), "utf8"));
  h.assertEqual(
    marks.stuck.map((m) => m.folder),
    [folder],
    "the work is marked",
  );

  // The driver lost its session with the web process: start again.
  const b2 = await restart(h);
  await waitForHistoryAndWorks(h, b2, ASK, 1);
  await sleep(1000); // a pick would have put it up by now
  h.assert(!(await b2.$("iframe.stage-frame").isExisting()), "the work is not on the stage");

  // The page at the address the program came back with: the card, over the final history.
  await b2.url(address);
  await h.waitFor(async () => (await b2.$(".error-card")).isExisting(), 10000, "the card");
  h.assertEqual(await textOf(b2, ".error-title"), "This work got stuck", "the card");
  h.assertEqual(
    await textOf(b2, ".error-tip"),
    "Kibo stopped it — it's still in your Works",
    "the card's tip",
  );
  await waitForHistoryAndWorks(h, b2, ASK, 1);
  const shown = await chatTexts(b2);
  h.assert(
    shown.some((m) => m.includes("working on it")),
    `what the agent said is in the history: ${shown}`,
  );
  h.assert(
    !(await b2.$(".busy").isExisting()) && (await b2.$(".chat textarea").isEnabled()),
    "no turn runs: the chat takes a new ask",
  );
  h.assert(!(await b2.$("iframe.stage-frame").isExisting()), "nothing on the stage by itself");
  h.assertEqual(await fakeAgentRuns(h).then((r) => r.length), 1, "no turn was started again");
  await h.endSession();
}
