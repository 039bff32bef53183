// A relay that trickles a byte every 10 s keeps no direct turn alive: once less than a byte a
// second has come for the stall limit (60 s), the turn ends as a failed read, long before the
// relay would have finished, and nothing of it is stored.
import { fakeRelay } from "../fake_relay.mjs";

const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

export default async function (h) {
  const steps = [sse("<!DOCTYPE html><html>")];
  for (let i = 0; i < 30; i++) steps.push({ pause_ms: 10000 }, " ");
  const relay = await fakeRelay(h, { replies: [{ steps }] });
  const b = await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });
  await b.execute(() => {
    window.__e2eAsk = window.__PEBBLIX__.invoke("ask_pebblix", { prompt: "做个恐龙游戏" }).then(
      (value) => (window.__e2eDone = { ok: true, value }),
      (reason) => (window.__e2eDone = { ok: false, reason }),
    );
  });
  // The relay's script runs 300 s; the stall limit ends the turn long before.
  await h.waitFor(async () => !!(await b.execute(() => window.__e2eDone)), 200000, "the end");
  const answer = await b.execute(() => window.__e2eDone);
  h.assertEqual(answer.ok, false, `the turn fails: ${JSON.stringify(answer)}`);
  const text = answer.reason?.Deepseek ?? "";
  h.assert(text.startsWith("流读取失败: "), `a failed read: ${text}`);
  h.assert(text.includes("too slow"), `for the stall: ${text}`);
  h.assertEqual(
    await h.invoke("load_history_page", { offset: 0, limit: 10 }),
    { ok: true, value: [] },
    "nothing stored",
  );
}
