// The chat pane in the real window, with 500 messages paged in and with an empty list:
//   key:   a key press in the input, from the page's keydown to the frame after it (one key per
//          driver call);
//   burst: a burst of 200 dw_event (100 tool calls and their results) from the first event's
//          arrival in the page to the frame after the last one.
// usage: bench_chat <pebblix> <fake_agent> [keys per run, default 60] [bursts per run, default 5]
import { bubbles, isIdle, seedHistory, typeAndSend } from "../../tests/e2e/chat.mjs";
import { fakeAgent } from "../../tests/e2e/fake_agent.mjs";
import { Harness } from "../../tests/e2e/harness.mjs";

const [binary, agent, keysArg, burstsArg] = process.argv.slice(2);
const KEYS = Number(keysArg) || 60;
const BURSTS = Number(burstsArg) || 5;
const LIST = 500;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;

// In the page: every key press is timed from the event to the frame after it (a message posted
// from the animation frame arrives once that frame is drawn).
const installKeyTimer = (b) =>
  b.execute(() => {
    window.__keys = [];
    const channel = new MessageChannel();
    let pending = [];
    channel.port1.onmessage = () => {
      const now = performance.now();
      for (const t0 of pending) window.__keys.push(now - t0);
      pending = [];
    };
    document.addEventListener(
      "keydown",
      () => {
        // From when the page sees the key: the event's own time stamp is not on this clock in
        // every WebKit version.
        pending.push(performance.now());
        requestAnimationFrame(() => channel.port2.postMessage(0));
      },
      true,
    );
  });

const installBurstTimer = (b) =>
  b.executeAsync((done) => {
    window.__bursts = [];
    const channel = new MessageChannel();
    let current = null;
    channel.port1.onmessage = () => {
      current.end = performance.now();
      window.__bursts.push(current.end - current.first);
      current = null;
    };
    window.__PEBBLIX__
      .listen("dw_event", (e) => {
        if (e?.type === "done") return;
        if (!current) current = { first: performance.now(), n: 0 };
        if (++current.n === 200) requestAnimationFrame(() => channel.port2.postMessage(0));
      })
      .then(() => done());
  });

const burstRun = () => {
  const steps = [];
  for (let i = 0; i < 100; i++) {
    const input = { path: `demo/file-${i}.js` };
    steps.push({
      out: JSON.stringify({ type: "tool_use", id: `t${i}`, name: "write_file", input }),
    });
    steps.push({ out: JSON.stringify({ type: "tool_result", id: `t${i}`, status: "success" }) });
  }
  steps.push({ out: JSON.stringify({ type: "content", content: "ok" }) });
  steps.push({ out: JSON.stringify({ type: "done" }) });
  return steps;
};

async function measure(label, messages) {
  const h = new Harness(binary, `bench-chat-${label}`);
  try {
    await h.setUp();
    if (messages) await seedHistory(h, messages, Math.floor(Date.now() / 1000) - 10 * messages, 3);
    const env = { ...(await fakeAgent(h, [burstRun()])), DRIFTWING_TUI_BIN: agent, LANGUAGE: "en" };
    const b = await h.launch({ env });
    // Page the whole conversation in, as a child scrolling up does.
    await h.waitFor(
      async () => (await bubbles(b)).length >= Math.min(messages, 20) || !messages,
      60000,
      "the first page",
    );
    while (messages && !(await b.$(".history-all-loaded").isExisting())) {
      await b.execute(() => {
        document.querySelector(".messages").scrollTop = 0;
      });
      await h.waitFor(
        async () =>
          !(await b.execute(
            () => !!document.querySelector(".history-loader")?.textContent.startsWith("⏳"),
          )),
        30000,
        "a page",
      );
    }
    const shown = (await bubbles(b)).length;

    // The machine's frame rate at the moment, for reading the figures.
    const fps = await b.executeAsync((done) => {
      let n = 0;
      const start = performance.now();
      const tick = () =>
        performance.now() - start < 1000 ? (n++, requestAnimationFrame(tick)) : done(n);
      requestAnimationFrame(tick);
    });
    await installKeyTimer(b);
    const input = await b.$(".chat textarea");
    await input.click();
    const letters = "abcdefghij";
    for (let i = 0; i < KEYS; i++) await input.addValue(letters[i % letters.length]);
    await h.waitFor(
      async () => (await b.execute(() => window.__keys.length)) >= KEYS,
      30000,
      "the keys",
    );
    const keys = (await b.execute(() => window.__keys)).slice(5); // the first few warm up
    await b.execute(() => {
      const el = document.querySelector(".chat textarea");
      el.select();
    });
    await b.keys("Backspace");

    await installBurstTimer(b);
    for (let i = 0; i < BURSTS; i++) {
      await typeAndSend(b, [`burst ${i}`]);
      await h.waitFor(
        async () => (await b.execute(() => window.__bursts.length)) > i,
        60000,
        "the burst",
      );
      await h.waitFor(() => isIdle(b), 60000, "the turn to end");
    }
    const bursts = await b.execute(() => window.__bursts);
    return { label, shown, keys, bursts, fps };
  } finally {
    await h.tearDown();
  }
}

const empty = await measure("empty", 0);
const full = await measure("500", LIST);
for (const r of [full, empty])
  console.log(
    `chat pane, ${r.label === "500" ? `${r.shown} messages` : "empty list"}: key press → next frame ` +
      `median ${fmt(quantile(r.keys, 0.5))}, p90 ${fmt(quantile(r.keys, 0.9))} (${r.keys.length} keys); ` +
      `200 dw_event median ${fmt(quantile(r.bursts, 0.5))} (${r.bursts.length} bursts); ` +
      `${r.fps} frames in the second before`,
  );
console.log(
  `ratio 500 / empty: key press ${(quantile(full.keys, 0.5) / quantile(empty.keys, 0.5)).toFixed(2)}×, ` +
    `burst ${(quantile(full.bursts, 0.5) / quantile(empty.bursts, 0.5)).toFixed(2)}×`,
);
const aim = quantile(full.keys, 0.5) < 16 ? "met" : "NOT met";
console.log(`aim under 16 ms per key press with ${full.shown} messages: ${aim}`);
