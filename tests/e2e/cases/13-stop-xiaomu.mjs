// The stop button during a hanging agent that started helpers, one in its group and one that
// left it: cancel_xiaomu answers true, the pending ask_xiaomu ends as cancelled (not as the
// killed round's failure), and no process of the agent is left.
import { processGone } from "../chat.mjs";
import { fakeAgent, fakeAgentPath, fakeAgentRuns } from "../fake_agent.mjs";

export default async function (h) {
  const steps = [
    { spawn: {} },
    { spawn: { setsid: true } },
    { out: JSON.stringify({ type: "content", content: "在做了" }) },
    { hang: true },
  ];
  const b = await h.launch({ env: await fakeAgent(h, [steps]) });
  await h.collect("dw_event");

  // Started inside the page and left pending there; the driver call returns at once.
  await b.execute(() => {
    window.__e2eAsk = window.__PEBBLIX__
      .invoke("ask_xiaomu", { prompt: "做一个游戏", history: [] })
      .then(
        (value) => ({ ok: true, value }),
        (reason) => ({ ok: false, reason }),
      );
  });
  await h.waitFor(
    async () => (await h.collected("dw_event")).length === 1,
    60000,
    "the agent's first event",
  );
  const [run] = await fakeAgentRuns(h);
  h.assertEqual(run.grandchildren.length, 2, "both helpers started");
  const agentPids = [run.pid, ...run.grandchildren.map((g) => g.pid)];
  for (const pid of agentPids)
    h.assert(!(await processGone(pid)), `process ${pid} runs before the stop`);

  const cancelled = await h.invoke("cancel_xiaomu");
  h.assertEqual(cancelled, { ok: true, value: true }, "cancel_xiaomu found the agent running");

  const answer = await b.executeAsync((done) => {
    window.__e2eAsk.then(done);
  });
  h.assertEqual(answer.ok, false, `ask_xiaomu fails: ${JSON.stringify(answer)}`);
  h.assertEqual(answer.reason, { Deepseek: "CANCELLED: 用户取消" }, "the stopped turn's answer");

  await h.waitFor(
    async () => {
      for (const pid of agentPids) if (!(await processGone(pid))) return false;
      return true;
    },
    10000,
    "every process of the agent to end",
  );
  // Of what runs with the case's home, nothing is the agent or one of its helpers.
  const fake = fakeAgentPath(h.binary);
  h.assertEqual(
    await h.homePids((exe) => exe === fake),
    [],
    "no agent process with the case's home",
  );
  h.assert((await h.programPids()).length > 0, "the program still runs");
}
