// A stop stops the turn it was pressed for, however soon after the send it comes: 0, 1, 3 and
// 10 ms after the ask, through the page's own invoke with the turn's id (an agent turn and a
// direct turn) and by clicking the busy view's stop; and while the next turn waits at the gate
// behind a stopped one. Every such turn ends stopped: the ask fails, no agent is left, nothing of
// a reply is stored, the page is idle with no card; then the next send is answered.
import { fakeAgent, fakeAgentPath, fakeAgentRuns } from "../fake_agent.mjs";
import { fakeRelay } from "../fake_relay.mjs";
import { bubbles, isIdle, reply, typeAndSend } from "../chat.mjs";

const DELAYS = [0, 1, 3, 10];
const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

// A turn that ends by itself unless it is stopped: a lost stop shows as an ask that succeeds, as
// a reply in the history, or as the next send refused as busy. It runs long enough that a busy
// machine's slow driver round trip still finds it running when the case stops it.
const slowAgent = [{ sleep_ms: 10000 }, ...reply("Made it.")];
const slowRelay = {
  delay_headers_ms: 10000,
  steps: [sse("<!DOCTYPE html><html><body>迟到了</body></html>"), "data: [DONE]\n\n"],
};

// In the page: the ask, and `delay` ms later (at once for 0) the stop naming the same turn.
function askAndStop(b, cmd, args, delay) {
  return b.executeAsync(
    (cmd, args, delay, done) => {
      const settle = (p) =>
        p.then(
          (value) => ({ ok: true, value }),
          (reason) => ({ ok: false, reason }),
        );
      const bridge = window.__PEBBLIX__;
      const ask = settle(bridge.invoke(cmd, args));
      const cancel = () => settle(bridge.invoke("cancel_xiaomu", { turnId: args.turnId }));
      const stop = delay === 0 ? cancel() : new Promise((r) => setTimeout(r, delay)).then(cancel);
      Promise.all([ask, stop]).then(done);
    },
    cmd,
    args,
    delay,
  );
}

async function noAgentLeft(h) {
  const fake = fakeAgentPath(h.binary);
  await h.waitFor(
    async () => (await h.homePids((exe) => exe === fake)).length === 0,
    20000,
    "every agent of the case's home to end",
  );
}

async function history(h) {
  const page = await h.invoke("load_history_page", { offset: 0, limit: 200 });
  h.assert(page.ok, `the history: ${JSON.stringify(page)}`);
  return page.value;
}

async function noReplyStored(h, what) {
  const replies = (await history(h)).filter((m) => m.role === "assistant");
  h.assertEqual(replies, [], `${what}: no reply stored`);
}

export default async function (h) {
  const relay = await fakeRelay(h, { replies: [], fallback: slowRelay });
  const env = {
    LANGUAGE: "en",
    RELAY_URL_OVERRIDE: relay.url,
    ...(await fakeAgent(h, [slowAgent])),
  };
  const w = await h.launch({ env });
  await h.waitFor(async () => (await bubbles(w)).length === 1, 20000, "the greeting");

  for (const delay of DELAYS) {
    const id = `e2e-agent-${delay}`;
    const [ask, stop] = await askAndStop(
      w,
      "ask_xiaomu",
      { prompt: "做一个游戏", history: [], turnId: id },
      delay,
    );
    h.assertEqual(
      ask.ok,
      false,
      `agent, stop after ${delay} ms: the ask fails ${JSON.stringify(ask)}`,
    );
    h.assertEqual(stop, { ok: true, value: true }, `agent, stop after ${delay} ms: the stop`);
    await noAgentLeft(h);
    await noReplyStored(h, `agent, stop after ${delay} ms`);
  }

  const before = (await history(h)).length;
  for (const delay of DELAYS) {
    const id = `e2e-direct-${delay}`;
    const [ask, stop] = await askAndStop(
      w,
      "ask_pebblix",
      { prompt: "做个恐龙游戏", turnId: id },
      delay,
    );
    h.assertEqual(
      ask,
      { ok: false, reason: { Deepseek: "CANCELLED: 用户取消" } },
      `direct, stop after ${delay} ms: cancelled`,
    );
    h.assertEqual(stop, { ok: true, value: true }, `direct, stop after ${delay} ms: the stop`);
  }
  h.assertEqual((await history(h)).length, before, "no direct turn stored anything");

  // While the next turn waits at the gate: the first is stopped as the page stops it (its stop
  // answered), the next asked for at once and stopped `delay` ms later. The next finds the first
  // still winding down in about half the rows (the gate's own rows pin that case down), or
  // already gone; stopped it is either way.
  for (const cmd of ["ask_xiaomu", "ask_pebblix"])
    for (const delay of DELAYS) {
      const what = `${cmd}, the next stopped after ${delay} ms`;
      const runs = (await fakeAgentRuns(h)).length;
      const requests = (await relay.requests()).length;
      const first = `e2e-gate-${cmd}-${delay}-first`;
      const args = (turnId) =>
        cmd === "ask_xiaomu"
          ? { prompt: "做一个游戏", history: [], turnId }
          : { prompt: "做个游戏", turnId };
      await w.execute(
        (cmd, args) => {
          window.__e2eFirst = window.__PEBBLIX__.invoke(cmd, args).then(
            (value) => ({ ok: true, value }),
            (reason) => ({ ok: false, reason }),
          );
        },
        cmd,
        args(first),
      );
      // The first turn runs its agent, or waits on the relay.
      await h.waitFor(
        async () =>
          cmd === "ask_xiaomu"
            ? (await fakeAgentRuns(h)).length > runs
            : (await relay.requests()).length > requests,
        30000,
        `${what}: the first turn runs`,
      );
      const [stopped, [next, nextStop]] = await w.executeAsync(
        (cmd, first, nextArgs, delay, done) => {
          const settle = (p) =>
            p.then(
              (value) => ({ ok: true, value }),
              (reason) => ({ ok: false, reason }),
            );
          const bridge = window.__PEBBLIX__;
          settle(bridge.invoke("cancel_xiaomu", { turnId: first })).then((stopped) => {
            const ask = settle(bridge.invoke(cmd, nextArgs));
            const cancel = () =>
              settle(bridge.invoke("cancel_xiaomu", { turnId: nextArgs.turnId }));
            const stop =
              delay === 0 ? cancel() : new Promise((r) => setTimeout(r, delay)).then(cancel);
            Promise.all([ask, stop]).then((next) => done([stopped, next]));
          });
        },
        cmd,
        first,
        args(`e2e-gate-${cmd}-${delay}-next`),
        delay,
      );
      h.assertEqual(stopped, { ok: true, value: true }, `${what}: the first's stop`);
      const firstAnswer = await w.executeAsync((done) => {
        window.__e2eFirst.then(done);
      });
      h.assertEqual(
        firstAnswer.ok,
        false,
        `${what}: the first fails ${JSON.stringify(firstAnswer)}`,
      );
      h.assertEqual(next.ok, false, `${what}: the next fails ${JSON.stringify(next)}`);
      h.assertEqual(nextStop, { ok: true, value: true }, `${what}: the next's stop`);
      await noAgentLeft(h);
      await noReplyStored(h, what);
    }

  // By clicking: the busy view's stop, `delay` ms after it shows.
  for (const delay of DELAYS) {
    const what = `the stop clicked after ${delay} ms`;
    await w.execute((delay) => {
      const observer = new MutationObserver(() => {
        const button = document.querySelector(".stage-busy-cancel");
        if (!button) return;
        observer.disconnect();
        if (delay === 0) button.click();
        else setTimeout(() => button.click(), delay);
      });
      observer.observe(document.body, { childList: true, subtree: true });
    }, delay);
    await typeAndSend(w, [`Make a maze ${delay}`]);
    await h.waitFor(() => isIdle(w), 20000, `${what}: the page to be idle`);
    h.assert(!(await w.$(".error-card").isExisting()), `${what}: no card`);
    h.assert(!(await w.$(".stage-busy").isExisting()), `${what}: the busy view is gone`);
    await noAgentLeft(h);
    await noReplyStored(h, what);
  }

  // The next send is answered: no stopped turn runs on.
  await fakeAgent(h, [reply("All done.")]);
  await typeAndSend(w, ["Make a rocket"]);
  await h.waitFor(
    async () =>
      (await bubbles(w)).some(([role, text]) => role === "assistant" && text.includes("All done.")),
    30000,
    "the reply of the next send",
  );
  await h.waitFor(() => isIdle(w), 20000, "the input to come free");
  h.assert(!(await w.$(".error-card").isExisting()), "no card after the next send");
  const replies = (await history(h)).filter((m) => m.role === "assistant").map((m) => m.content);
  h.assertEqual(replies, ["All done."], "the only reply stored is the next send's");
}
