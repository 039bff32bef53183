// An agent that floods the page with the progress of one tool: the page keeps answering while
// the lines pour in, gets the flood folded into a few events (the tool's latest progress), and
// the stop ends the agent.
import { processGone, say } from "../chat.mjs";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";

const LINES = 3_000_000;

export default async function (h) {
  const progress = JSON.stringify({ type: "tool_progress", id: "t1", output: "x".repeat(60) });
  const steps = [
    say({ type: "tool_use", id: "t1", name: "run_command", input: { command: "make" } }),
    { flood: LINES * (progress.length + 1), line: progress },
    say({ type: "tool_progress", id: "t1", output: "last" }),
    say({ type: "tool_result", id: "t1", status: "success" }),
    { hang: true },
  ];
  const b = await h.launch({ env: await fakeAgent(h, [steps]) });
  await h.collect("dw_event");
  await b.execute(() => {
    window.__e2eAsk = window.__PEBBLIX__.invoke("ask_xiaomu", { prompt: "做一个游戏" });
    window.__e2eAsk.catch(() => {});
  });
  const events = () => h.collected("dw_event");
  await h.waitFor(async () => (await events()).length >= 1, 60000, "the tool's call");

  // Invocations answer while the flood runs, up to its end.
  let answered = 0;
  for (;;) {
    const r = await h.invoke("read_memory");
    h.assert(r.ok, `read_memory answered during the flood: ${JSON.stringify(r)}`);
    answered += 1;
    if ((await events()).some((e) => e.type === "tool_result")) break;
  }
  const seen = await events();
  h.log.push(`${answered} invocations answered during the flood; ${seen.length} events shown\n`);
  h.assertEqual(seen[0].type, "tool_use", "the call first");
  // Members as read (the driver keeps no member order).
  const { type, id, status } = seen.at(-1);
  h.assertEqual([type, id, status], ["tool_result", "t1", "success"], "its result");
  const latest = seen.at(-2);
  h.assertEqual([latest.type, latest.id, latest.output], ["tool_progress", "t1", "last"], "latest");
  h.assert(seen.length < LINES / 100, `the flood folded: ${seen.length} events for ${LINES}`);

  const [run] = await fakeAgentRuns(h);
  h.assertEqual(await h.invoke("cancel_xiaomu"), { ok: true, value: true }, "the stop");
  await h.waitFor(() => processGone(run.pid), 10000, "the agent to end");
}
