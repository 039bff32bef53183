// The stop stops a direct turn: with a relay that stays silent, cancel_xiaomu answers true at
// once, ask_pebblix fails as cancelled, and nothing of the turn is stored, then or later.
import { fakeRelay } from "../fake_relay.mjs";

const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

export default async function (h) {
  const late = [sse("<!DOCTYPE html><html><body>迟到了</body></html>"), "data: [DONE]\n\n"];
  const relay = await fakeRelay(h, {
    replies: [{ delay_headers_ms: 30000, steps: late }],
  });
  const b = await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });
  await b.execute(() => {
    window.__e2eAsk = window.__PEBBLIX__.invoke("ask_pebblix", { prompt: "做个恐龙游戏" }).then(
      (value) => ({ ok: true, value }),
      (reason) => ({ ok: false, reason }),
    );
  });
  await h.waitFor(async () => (await relay.requests()).length === 1, 30000, "the request");
  await new Promise((r) => setTimeout(r, 5000)); // the child waits a while, then stops

  h.assertEqual(await h.invoke("cancel_xiaomu"), { ok: true, value: true }, "the stop");
  const answer = await b.executeAsync((done) => {
    window.__e2eAsk.then(done);
  });
  h.assertEqual(
    answer,
    { ok: false, reason: { Deepseek: "CANCELLED: 用户取消" } },
    "ask_pebblix is cancelled",
  );
  const page = await h.invoke("load_history_page", { offset: 0, limit: 10 });
  h.assertEqual(page, { ok: true, value: [] }, "nothing stored");
  // The turn is over: a later ask runs at once (the relay's next reply is its fallback).
  const again = await h.invoke("ask_pebblix", { prompt: "再来" });
  h.assert(!again.ok, `the next ask reaches the relay: ${JSON.stringify(again)}`);
  h.assertEqual((await relay.requests()).length, 2, "a second request, after the stop");
  h.assertEqual(
    await h.invoke("load_history_page", { offset: 0, limit: 10 }),
    { ok: true, value: [] },
    "still nothing stored",
  );
}
