// Failed turns in one window, a script per turn, as the child meets them: the card that fits the
// error with the parents' detail, retry, copy, dismiss, the silent agent once and twice, and a
// failure after the current work was rewritten, which keeps that work instead of a card.
import { readFile } from "node:fs/promises";
import { fakeAgent } from "../fake_agent.mjs";
import {
  bubbles,
  EN,
  isIdle,
  launchChat,
  reply,
  say,
  textOf,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

const toolCall = say({ type: "tool_use", id: "l1", name: "list_dir", input: { path: "." } });

export default async function (h) {
  const b = await launchChat(h, [[toolCall, { err: "out of paper" }, { exit: 1 }]]);
  const shown = [];
  const expectBubbles = (what) => waitForValue(h, () => bubbles(b), shown, 30000, what);

  // The card for a failure, with the detail for parents behind its disclosure.
  const card = async (title, what) => {
    await h.waitFor(
      async () => (await textOf(b, ".error-title")) === title,
      30000,
      `${what}: "${title}"`,
    );
    await h.waitFor(() => isIdle(b), 10000, "the input to come free");
    await b.$(".error-raw summary").click();
    return textOf(b, ".error-raw pre");
  };
  const dismiss = async () => {
    await b.$(".error-dismiss").click();
    await h.waitFor(async () => !(await b.$(".error-card").isExisting()), 10000, "the card to go");
  };

  // 1. The agent exits after a tool call with a line on stderr.
  await typeAndSend(b, ["Make a maze"]);
  shown.push(["user", "Make a maze"]);
  let detail = await card(EN.sidecarTitle, "the agent's failure");
  // The agent's own failure is no busy service; its Chinese text is not for an English reader.
  h.assert(detail.startsWith(EN.parentGeneric), `the parents' detail: ${detail}`);
  h.assert(!/deepseek/i.test(detail), `the parents' detail names no provider: ${detail}`);
  await expectBubbles("only the child's message");

  // 2. Retry, with an agent that writes the page without announcing it.
  const page =
    "<!doctype html><html><head><title>Maze</title></head><body><h1>Maze</h1></body></html>";
  await fakeAgent(h, [[{ write: "demo/index.html", text: page }, ...reply("Your maze is ready.")]]);
  await b.$(".error-retry").click();
  shown.push(["user", "Make a maze"], ["assistant", `${EN.doneLookRight}\n\nYour maze is ready.`]);
  await expectBubbles("the child's message again and the reply");
  h.assert(!(await b.$(".error-card").isExisting()), "no card after a good retry");
  await h.waitFor(
    async () => (await b.$("iframe.stage-frame")).isExisting(),
    20000,
    "the maze on the stage",
  );

  // 3. An error event of the agent: the rate card; its detail copies.
  await fakeAgent(h, [
    [toolCall, say({ type: "error", error: "429 Too Many Requests" }), say({ type: "done" })],
  ]);
  await typeAndSend(b, ["Add a timer"]);
  shown.push(["user", "Add a timer"]);
  detail = await card(EN.rateTitle, "the rate limit");
  await b.$(".error-copy").click();
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === EN.copied,
    10000,
    "the copied notice",
  );
  await b.$(".confirm-ok").click();
  await h.waitFor(
    async () => !(await b.$(".confirm-modal").isExisting()),
    10000,
    "the notice to close",
  );
  // What was copied is what a paste brings back.
  const input = await b.$(".chat textarea");
  await input.click();
  await b.keys(["Control", "v"]);
  await b.keys("Control");
  await waitForValue(h, () => input.getValue(), detail, 10000, "the copied detail pasted");
  await b.execute(() => document.querySelector(".chat textarea").select());
  await b.keys("Backspace");
  await waitForValue(h, () => input.getValue(), "", 10000, "the input emptied");
  await dismiss();
  await expectBubbles("no reply for a failed turn");

  // 4. The agent ends without a word, once and then again.
  await fakeAgent(h, [[{ exit: 1 }]]);
  await typeAndSend(b, ["Hello?"]);
  shown.push(["user", "Hello?"]);
  await card(EN.agentSilentTitle, "a silent agent");
  await typeAndSend(b, ["Hello again?"]);
  shown.push(["user", "Hello again?"]);
  detail = await card(EN.upstreamTitle, "a second silent turn");
  h.assert(detail.startsWith(EN.parentBusy), `the detail of a busy service: ${detail}`);
  await dismiss();

  // 5. The current work (the maze, since the retry) is rewritten, then the agent fails.
  const rewritten = page.replace("<h1>Maze</h1>", "<h1>Maze with a timer</h1>");
  await fakeAgent(h, [
    [
      say({ type: "tool_use", id: "w1", name: "write_file", input: { path: "demo/index.html" } }),
      { write: "demo/index.html", text: rewritten },
      say({ type: "tool_result", id: "w1", status: "success" }),
      { err: "out of ink" },
      { exit: 1 },
    ],
  ]);
  await typeAndSend(b, ["Add a timer to the maze"]);
  await h.waitFor(
    async () => (await bubbles(b)).at(-1)?.[1].startsWith(EN.partialSalvaged),
    30000,
    "the half-done work kept",
  );
  shown.push(["user", "Add a timer to the maze"], (await bubbles(b)).at(-1));
  await expectBubbles("the salvaged turn's message");
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  h.assert(!(await b.$(".error-card").isExisting()), "no card when the work was kept");
  const onDisk = await readFile(h.file("Pebblix", "demo", "index.html"), "utf8");
  h.assert(
    onDisk.includes("<h1>Maze with a timer</h1>") && onDisk.includes("<!-- pebblix-kv-shim -->"),
    `the rewritten page is on disk with its shim: ${onDisk.slice(0, 300)}`,
  );

  // Every failure shown went to the debug log with the back end's own text.
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8");
  for (const raw of [
    "raw: Deepseek: driftwing-tui 错: exit_code=Some(1) stderr: out of paper",
    "raw: Deepseek: driftwing-tui 错: 429 Too Many Requests",
    "raw: Deepseek: AGENT_SILENT",
    "raw: Deepseek: 上游 LLM API 错误",
    "stderr: out of ink",
    "[partial salvaged]",
  ])
    h.assert(log.includes(raw), `debug.log holds "${raw}": ${log.slice(0, 600)}`);
}
