// An agent card in English with the fake agent as the coding agent. The child has typed something,
// then clicks "vocab match" instead: the bubble is the card's brief, the typed text is gone, no
// card can be clicked while the agent works, the agent's message is the language prefix, a blank line
// and the brief, and the page the agent writes comes up in the work frame with the reply in chat.
import { readFile } from "node:fs/promises";
import { card, watchFrame, heartbeats } from "../cards.mjs";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { writeCall } from "../stage.mjs";

const PREFIX =
  "All visible text on the page MUST be in English. Below are the design instructions:";

export default async function (h) {
  const page =
    "<!doctype html><html><head><title>Vocab Match</title></head><body>" +
    "<h1>Vocab Match</h1><button>Start</button></body></html>";
  const steps = [
    { sleep_ms: 800 },
    writeCall("t1", "20260101_vocab/index.html", page),
    { out: JSON.stringify({ type: "content", content: "Your vocab game is ready!" }) },
    { out: JSON.stringify({ type: "done" }) },
  ];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [steps])) } });

  const input = await b.$(".chat textarea");
  await h.waitFor(() => input.isEnabled(), 10000, "the input");
  await input.click();
  await b.keys(["m", "a", "k", "e"]);
  // Whether a card could be clicked while the turn ran (between the bubble and the reply),
  // seen by the page itself at every change of the window.
  await b.execute(() => {
    window.__cardDuringTurn = false;
    new MutationObserver(() => {
      const asked = document.querySelector(".msg-user");
      const replied = [...document.querySelectorAll(".msg-assistant .msg-text")].some((e) =>
        e.textContent.includes("Your vocab game is ready!"),
      );
      if (asked && !replied && document.querySelector("button.stage-course-card:enabled"))
        window.__cardDuringTurn = true;
    }).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  await watchFrame(b);
  await (await card(h, b, "vocabmatch")).click();

  await h.waitFor(
    async () => (await b.$(".msg-user .msg-text")).isExisting(),
    10000,
    "the child's bubble",
  );
  const brief = await b.execute(() => document.querySelector(".msg-user .msg-text").textContent);
  h.assert(
    brief.startsWith("Make me a vocab match game."),
    `the bubble is the card's brief: ${brief.slice(0, 80)}`,
  );

  // The agent's page comes up in the frame, and the reply follows in the chat.
  await h.waitFor(
    async () => (await heartbeats(b)).length > 0,
    30000,
    "the agent's page in the frame",
  );
  const [beat] = await heartbeats(b);
  h.assert(
    decodeURIComponent(beat.src).includes("20260101_vocab/index.html"),
    `the frame shows the work (${beat.src})`,
  );
  await h.waitFor(
    async () =>
      await b.execute(() =>
        [...document.querySelectorAll(".msg-assistant .msg-text")].some((e) =>
          e.textContent.includes("Your vocab game is ready!"),
        ),
      ),
    10000,
    "the agent's reply in the chat",
  );
  h.assertEqual(await input.getValue(), "", "the typed text is gone");
  h.assert(
    !(await b.execute(() => window.__cardDuringTurn)),
    "no card can be clicked during the turn",
  );

  const runs = await fakeAgentRuns(h);
  h.assertEqual(runs.length, 1, "one agent run");
  const message = runs[0].argv.at(-1);
  const said = message.slice(message.indexOf("【孩子这次说】\n") + "【孩子这次说】\n".length);
  h.assertEqual(
    said,
    `${PREFIX}\n\n${brief}`,
    "the agent's message: the prefix, a blank line, the brief",
  );

  const frame = await b.$(".stage-frame");
  await b.switchFrame(frame);
  h.assertEqual(await b.$("h1").getText(), "Vocab Match", "the child sees the agent's page");
  await b.switchToParentFrame();
  const onDisk = await readFile(h.file("Pebblix", "20260101_vocab", "index.html"), "utf8");
  h.assert(onDisk.includes("<h1>Vocab Match</h1>"), "the work is on disk");
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn").getText()).includes("1"),
    10000,
    "the header counting the work",
  );
}
