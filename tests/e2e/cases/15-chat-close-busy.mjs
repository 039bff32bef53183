// Closing the window while the agent hangs with a grandchild: the page asks first; OK stops the
// agent and its grandchild and the program ends.
import {
  activityRows,
  EN,
  launchChat,
  processGone,
  runPids,
  say,
  textOf,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

export default async function (h) {
  const hanging = [
    say({ type: "tool_use", id: "s1", name: "exec_shell", input: { command: "npm start" } }),
    { spawn: {} },
    { hang: true },
  ];
  const b = await launchChat(h, [hanging]);
  await typeAndSend(b, ["Build a racing game"]);
  await waitForValue(
    h,
    () => activityRows(b),
    [["🚀", "running", "npm start", "is-running"]],
    20000,
    "the running step",
  );
  const pids = await runPids(h, 0, 1);

  await b.$(".tb-btn-close").click();
  await h.waitFor(async () => (await b.$(".confirm-title")).isExisting(), 10000, "the question");
  h.assertEqual(await textOf(b, ".confirm-title"), EN.closeConfirmTitle, "the question's title");
  h.assert((await h.programPids()).length > 0, "the window waits for the answer");
  await b.$(".confirm-ok").click();
  await h.waitForExit(20000);
  for (const pid of pids) await h.waitFor(() => processGone(pid), 20000, `process ${pid} to end`);
}
