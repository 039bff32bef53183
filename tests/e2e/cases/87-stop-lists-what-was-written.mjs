// A turn stopped after its agent wrote a new work's page: the page stays on the stage, and once
// the stop has answered the gallery lists what is on disk, the new work beside the older one, as
// after a finished turn. The agent writes as a real one does (announced, paused, written) and
// then works on, so the stop comes while the turn still runs.
import { utimes } from "node:fs/promises";
import { isIdle, makeWork } from "../chat.mjs";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { alive, frameText, page, sendChat, textOf, writeCall } from "../stage.mjs";

export default async function (h) {
  const older = await makeWork(h, "e2e_older", "Older one", page("older"));
  const past = Date.now() / 1000 - 3600;
  await utimes(older, past, past);
  const index = h.file("Pebblix", "e2e_fresh", "index.html");
  const turn = [writeCall("t1", index, page("fresh"), { pause: 300 }), { hang: true }];
  const b = await h.launch({
    env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) },
  });
  await h.waitFor(
    async () => (await textOf(b, ".stage-gallery-btn")) === "Works 1",
    20000,
    "the older work listed",
  );

  await sendChat(b, "make a fresh game");
  await h.waitFor(async () => (await frameText(b, "#heading")) === "fresh", 20000, "the new page");
  const [run] = await fakeAgentRuns(h);
  h.assert(alive(run.pid), "the turn still runs when the stop is pressed");
  await (await b.$(".stage-streaming-cancel")).click();
  await h.waitFor(() => isIdle(b), 20000, "the page to be idle after the stop");
  h.assertEqual(await frameText(b, "#heading"), "fresh", "the new page stays on the stage");

  await h.waitFor(
    async () => (await textOf(b, ".stage-gallery-btn")) === "Works 2",
    10000,
    "the gallery button to count the new work after the stop (it stayed at 'Works 1')",
  );
  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(() => b.$(".gallery-card").isExisting(), 10000, "the gallery's cards");
  const titles = await b.execute(() =>
    [...document.querySelectorAll(".gallery-card")].map((c) => c.getAttribute("title")),
  );
  h.assertEqual(titles, ["e2e fresh", "Older one"], "the gallery lists what is on disk");
  await h.endSession();
}
