// A work written while the child watches: the busy view gives way to the work view as soon as
// the agent's tool has written its page (never before: no error page for a page not there yet), the pill counts the steps, the final page and the confetti
// follow the reply; a second turn's stop keeps the work; new project brings the welcome back.
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { alive, frameText, goAhead, page, sendChat, textOf, writeCall } from "../stage.mjs";

export default async function (h) {
  const index = h.file("Pebblix", "e2e_watch", "index.html");
  const go = [h.file("go-0"), h.file("go-1")];
  const firstTurn = [
    { wait_for: go[0] },
    writeCall("t1", index, page("one"), { pause: 500 }),
    { out: JSON.stringify({ type: "tool_use", id: "t2", name: "bash", input: { command: "ls" } }) },
    { wait_for: go[1] },
    { write: index, text: page("two") },
    { out: JSON.stringify({ type: "content", content: "Your page is ready" }) },
    { out: JSON.stringify({ type: "done" }) },
  ];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [firstTurn])) } });
  await h.waitFor(async () => (await b.$(".stage-welcome")).isExisting(), 10000, "the welcome");
  h.assertEqual(await textOf(b, ".stage-welcome-title"), "Hi, I'm Kibo", "the first title");

  await sendChat(b, "make a page");
  await h.waitFor(async () => (await b.$(".stage-busy")).isExisting(), 10000, "the busy view");
  h.assert(!(await b.$("iframe.stage-frame").isExisting()), "no frame in the busy view");
  await goAhead(go[0]);

  await h.waitFor(
    async () =>
      (await frameText(b, "#heading")) === "one" &&
      /^Kibo's still on it · \d+s · 2 steps done$/.test(await textOf(b, ".streaming-text")),
    15000,
    "the announced page under the pill with two steps",
  );
  h.assert(!(await b.$(".stage-busy").isExisting()), "the busy view is gone");
  h.assertEqual(
    await b.$("main.stage").getAttribute("class"),
    "stage is-content",
    "the night look",
  );

  // The confetti lasts 1.3 s: an observer sees it come, where polling could miss it.
  await b.execute(() => {
    window.__confettiSeen = false;
    new MutationObserver(() => {
      if (document.querySelector(".confetti .confetti-piece")) window.__confettiSeen = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await goAhead(go[1]);
  await h.waitFor(
    async () =>
      !(await b.$(".stage-streaming-status").isExisting()) &&
      (await frameText(b, "#heading")) === "two",
    15000,
    "the final page without the pill",
  );
  await h.waitFor(() => b.execute(() => window.__confettiSeen), 5000, "the confetti");

  // A second turn over the work: never the busy view; the stop keeps the page and ends the agent.
  await fakeAgent(h, [
    [
      {
        out: JSON.stringify({
          type: "tool_use",
          id: "t9",
          name: "bash",
          input: { command: "sleep" },
        }),
      },
      { hang: true },
    ],
  ]);
  await b.execute(() => {
    window.__busyViewSeen = false;
    new MutationObserver(() => {
      if (document.querySelector(".stage-busy")) window.__busyViewSeen = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await sendChat(b, "add a star");
  await h.waitFor(
    async () => (await textOf(b, ".streaming-text"))?.endsWith("1 step done"),
    15000,
    "the pill over the work",
  );
  const runs = await fakeAgentRuns(h);
  h.assertEqual(runs.length, 2, "two agent runs");
  const pid = runs[1].pid;
  h.assert(alive(pid), "the second run works on");
  await b.$(".stage-streaming-cancel").click();
  await h.waitFor(
    async () => !(await b.$(".stage-streaming-status").isExisting()),
    10000,
    "the pill to go",
  );
  await h.waitFor(async () => !alive(pid), 10000, "the agent to end");
  h.assertEqual(await frameText(b, "#heading"), "two", "the work stays on the stage");
  h.assert(!(await b.execute(() => window.__busyViewSeen)), "the busy view never showed");

  await b.$(".stage-new-project").click();
  await h.waitFor(
    async () => (await b.$(".stage-welcome")).isExisting(),
    10000,
    "the welcome again",
  );
  h.assertEqual(await textOf(b, ".stage-welcome-title"), "Make another?", "the title again");
  h.assert(!(await b.$("iframe.stage-frame").isExisting()), "no frame");
}
