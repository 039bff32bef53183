// The busy view's stop during an agent that hangs with grandchildren (one in its group, one in
// a session of its own): the page is idle again with the child's message and nothing else, every
// process of the turn is gone, and the next send starts with none of the stopped turn's steps
// and gets its own reply.
import { readFile } from "node:fs/promises";
import {
  activityRows,
  bubbles,
  EN,
  gate,
  isIdle,
  launchChat,
  open,
  processGone,
  reply,
  runPids,
  say,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

export default async function (h) {
  const hanging = [
    say({ type: "tool_use", id: "r1", name: "read_file", input: { path: "demo/notes.txt" } }),
    { spawn: {} },
    { spawn: { setsid: true } },
    { hang: true },
  ];
  const next = [gate(h, "second"), ...reply("A rocket, coming up.")];
  const b = await launchChat(h, [hanging, next]);

  await typeAndSend(b, ["Make a rocket game"]);
  await waitForValue(
    h,
    () => activityRows(b),
    [["👀", EN.reading, "demo/notes.txt", "is-running"]],
    20000,
    "the reading step",
  );
  const pids = await runPids(h, 0, 2);

  await b.$(".stage-busy-cancel").click();
  await h.waitFor(() => isIdle(b), 20000, "the page to be idle after the stop");
  h.assertEqual(
    await bubbles(b),
    [["user", "Make a rocket game"]],
    "the child's message stays, no reply",
  );
  h.assert(!(await b.$(".error-card").isExisting()), "no error card after a stop");
  h.assert(!(await b.$(".stage-busy").isExisting()), "the busy view is gone");
  h.assert(await b.$(".stage-welcome").isExisting(), "the welcome is back");
  for (const pid of pids) await h.waitFor(() => processGone(pid), 20000, `process ${pid} to end`);

  await typeAndSend(b, ["Make it fly"]);
  await h.waitFor(async () => await b.$(".stage-busy").isExisting(), 20000, "the next busy view");
  h.assertEqual(await activityRows(b), [], "none of the stopped turn's steps");
  await open(h, "second");
  await waitForValue(
    h,
    () => bubbles(b),
    [
      ["user", "Make a rocket game"],
      ["user", "Make it fly"],
      ["assistant", "A rocket, coming up."],
    ],
    30000,
    "the next reply, and nothing of the stopped turn",
  );
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");

  let log = "";
  try {
    log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8");
  } catch {
    // never written: what a stop should leave
  }
  h.assert(!log.includes("context: ask_xiaomu"), `a stop is not a failure: ${log.slice(-300)}`);
}
