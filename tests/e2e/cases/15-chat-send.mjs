// A send as the child makes it: two lines typed with Shift+Enter between them and Enter. The
// bubble shows at once with the input emptied and locked, the agent's step shows in the busy
// view and turns ✅ on its result, the page shows on the stage while the turn still runs, and
// the reply follows; both messages are there again after a restart.
import { fakeAgentRuns } from "../fake_agent.mjs";
import { frameText } from "../stage.mjs";
import {
  activityRows,
  bubbles,
  EN,
  gate,
  isIdle,
  launchChat,
  open,
  reply,
  say,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

export default async function (h) {
  const page =
    "<!doctype html><html><head><title>Quiz</title></head><body><h1>Three questions</h1></body></html>";
  const steps = [
    say({ type: "tool_use", id: "w1", name: "write_file", input: { path: "demo/notes.txt" } }),
    gate(h, "noted"),
    { write: "demo/notes.txt", text: "1. 2 + 2\n" },
    say({ type: "tool_result", id: "w1", status: "success" }),
    gate(h, "page"),
    say({ type: "tool_use", id: "w2", name: "write_file", input: { path: "demo/index.html" } }),
    { sleep_ms: 300 },
    { write: "demo/index.html", text: page },
    say({ type: "tool_result", id: "w2", status: "success" }),
    gate(h, "reply"),
    ...reply("Here is your quiz."),
  ];
  const b = await launchChat(h, [steps]);

  await typeAndSend(b, ["Make a quiz", "with three questions"]);
  const input = await b.$(".chat textarea");
  await waitForValue(
    h,
    () => bubbles(b),
    [["user", "Make a quiz\nwith three questions"]],
    10000,
    "the child's bubble",
  );
  h.assertEqual(await input.getValue(), "", "the input is emptied by the send");
  h.assert(!(await input.isEnabled()), "the input is locked while the turn runs");
  h.assert(await b.$(".messages .busy").isExisting(), "the busy bubble");
  h.assert(await b.$(".stage-busy").isExisting(), "the busy view on the stage");

  await waitForValue(
    h,
    () => activityRows(b),
    [["✍️", EN.writing, "demo/notes.txt", "is-running"]],
    20000,
    "the writing step",
  );
  await open(h, "noted");
  await waitForValue(
    h,
    () => activityRows(b),
    [["✅", EN.writing, "demo/notes.txt", "is-ok"]],
    20000,
    "the step done",
  );

  // The page the agent writes goes on the stage before the turn ends.
  await open(h, "page");
  await h.waitFor(
    async () => (await b.$("iframe.stage-frame")).isExisting(),
    20000,
    "the work frame",
  );
  h.assert((await isIdle(b)) === false, "the turn still runs while the page shows");
  h.assert(await b.$(".stage-streaming-status").isExisting(), "the status pill over the work");
  // Found afresh at each look: the frame the page first shows in gives way to the work's own.
  await waitForValue(h, () => frameText(b, "h1"), "Three questions", 20000, "the page's heading");

  await open(h, "reply");
  await waitForValue(
    h,
    () => bubbles(b),
    [
      ["user", "Make a quiz\nwith three questions"],
      ["assistant", `${EN.doneLookRight}\n\nHere is your quiz.`],
    ],
    30000,
    "the reply",
  );
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  h.assert(!(await b.$(".stage-streaming-status").isExisting()), "no pill once the turn ended");
  h.assert(await b.$("iframe.stage-frame").isExisting(), "the work stays on the stage");

  const runs = await fakeAgentRuns(h);
  h.assertEqual(runs.length, 1, "one agent run");
  const message = runs[0].argv.at(-1);
  h.assert(
    message.includes("Make a quiz\nwith three questions"),
    `the agent gets both lines: ${JSON.stringify(message.slice(-200))}`,
  );

  await h.endSession();
  await h.waitForExit(20000);
  const again = await h.launch();
  await waitForValue(
    h,
    () => bubbles(again),
    [
      ["user", "Make a quiz\nwith three questions"],
      ["assistant", "Here is your quiz."],
    ],
    20000,
    "the stored messages after a restart",
  );
}
