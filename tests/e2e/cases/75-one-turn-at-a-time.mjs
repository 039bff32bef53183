// One turn at a time: while an agent turn runs, a second ask (the bridge's, and the child's from
// the input) is refused at once and starts no second agent; the page shows the busy card. The
// stop ends the first turn, and the ask sent again right after it runs.
import { fakeAgentRuns } from "../fake_agent.mjs";
import { bubbles, isIdle, launchChat, reply, say, textOf, typeAndSend } from "../chat.mjs";

const BUSY = "TURN_BUSY: 小木还在做上一个, 这一个没有开始";

export default async function (h) {
  const first = [say({ type: "content", content: "在做了" }), { hang: true }];
  const b = await launchChat(h, [first, reply("Your maze is ready.")]);
  await h.collect("dw_event");
  // The first turn is asked through the bridge, so the input stays free for the child.
  await b.execute(() => {
    window.__e2eAsk = window.__PEBBLIX__.invoke("ask_xiaomu", { prompt: "做一个游戏" }).then(
      (value) => ({ ok: true, value }),
      (reason) => ({ ok: false, reason }),
    );
  });
  await h.waitFor(
    async () => (await h.collected("dw_event")).length === 1,
    60000,
    "the first agent's event",
  );

  const refused = await h.invoke("ask_xiaomu", { prompt: "再做一个" });
  h.assertEqual(refused, { ok: false, reason: { Deepseek: BUSY } }, "a second ask is refused");

  await typeAndSend(b, ["Make a maze"]);
  await h.waitFor(
    async () => (await textOf(b, ".error-title")) === "Kibo's still on the last one",
    30000,
    "the busy card",
  );
  h.assertEqual(
    await textOf(b, ".error-tip"),
    "Give it a few seconds, then send again",
    "the busy card's tip",
  );
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  h.assertEqual((await fakeAgentRuns(h)).length, 1, "one agent");

  h.assertEqual(await h.invoke("cancel_xiaomu"), { ok: true, value: true }, "the stop");
  const stopped = await b.executeAsync((done) => {
    window.__e2eAsk.then(done);
  });
  h.assertEqual(stopped.ok, false, `the stopped ask fails: ${JSON.stringify(stopped)}`);

  await b.$(".error-retry").click();
  await h.waitFor(
    async () => (await bubbles(b)).some(([, text]) => text === "Your maze is ready."),
    30000,
    "the reply of the ask sent again",
  );
  h.assertEqual((await fakeAgentRuns(h)).length, 2, "two agents in all, one after the other");
}
