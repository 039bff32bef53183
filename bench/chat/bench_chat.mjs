// The chat pane in the real window, with 500 messages paged in and with an empty list, both
// windows open side by side:
//   key:   a key press in the input, from the page's keydown to the frame after it (one key per
//          driver call);
//   burst: a burst of 200 dw_event (100 tool calls and their results) from the first event's
//          arrival in the page to the frame after the last one.
// Both windows are warmed up first (keys typed and thrown away, a burst thrown away); then the
// two take turns in pairs, the order of each pair swapped with the next: the keys first, while
// the empty list is still empty, then the bursts. Medians and p90 over all pairs, the median of
// the per-pair ratios, and the load average.
// usage: bench_chat <pebblix> <fake_agent> [pairs, default 8] [keys per case and pair, default 15]
import { readFile } from "node:fs/promises";
import { bubbles, isIdle, seedHistory, typeAndSend } from "../../tests/e2e/chat.mjs";
import { fakeAgent } from "../../tests/e2e/fake_agent.mjs";
import { Harness } from "../../tests/e2e/harness.mjs";

const [binary, agent, pairsArg, keysArg] = process.argv.slice(2);
const PAIRS = Math.max(5, Number(pairsArg) || 8);
const KEYS = Number(keysArg) || 15;
const WARM_KEYS = 30;
const LIST = 500;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;
const median = (xs) => quantile(xs, 0.5);
const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");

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

// Frames the page draws in one second, for reading the figures.
const framesPerSecond = (b) =>
  b.executeAsync((done) => {
    let n = 0;
    const start = performance.now();
    const tick = () =>
      performance.now() - start < 1000 ? (n++, requestAnimationFrame(tick)) : done(n);
    requestAnimationFrame(tick);
  });

// One window, its history paged in, its timers installed.
async function open(label, messages) {
  const h = new Harness(binary, `bench-chat-${label}`);
  await h.setUp();
  if (messages) await seedHistory(h, messages, Math.floor(Date.now() / 1000) - 10 * messages, 3);
  // Every run is a burst (the last list repeats).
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
  await installKeyTimer(b);
  await installBurstTimer(b);
  const input = await b.$(".chat textarea");
  await input.click();
  return { label, h, b, input, shown: (await bubbles(b)).length, keys: [], bursts: [], fps: [] };
}

const letters = "abcdefghij";
async function typeKeys(w, n) {
  const before = await w.b.execute(() => window.__keys.length);
  for (let i = 0; i < n; i++) await w.input.addValue(letters[i % letters.length]);
  await w.h.waitFor(
    async () => (await w.b.execute(() => window.__keys.length)) >= before + n,
    30000,
    "the keys",
  );
  const got = await w.b.execute((from) => window.__keys.slice(from), before);
  // Empty the input again, so every pair types into the same one-line input.
  await w.b.execute(() => document.querySelector(".chat textarea").select());
  await w.b.keys("Backspace");
  await w.h.waitFor(
    async () => (await w.b.execute(() => window.__keys.length)) >= before + n + 1,
    30000,
    "the backspace",
  );
  return got;
}

async function burst(w) {
  const before = await w.b.execute(() => window.__bursts.length);
  await typeAndSend(w.b, [`burst ${before}`]);
  await w.h.waitFor(
    async () => (await w.b.execute(() => window.__bursts.length)) > before,
    60000,
    "the burst",
  );
  await w.h.waitFor(() => isIdle(w.b), 60000, "the turn to end");
  await w.input.click();
  return (await w.b.execute(() => window.__bursts))[before];
}

const loadBefore = await loadAverage();
const windows = [await open("empty", 0), await open("500", LIST)];
try {
  // The keys first, while the empty list is still empty; the bursts add messages.
  for (const w of windows) await typeKeys(w, WARM_KEYS); // thrown away
  for (const w of windows) w.fpsAfterWarmUp = await framesPerSecond(w.b);
  const ratios = { median: [], p90: [], burst: [] };
  const inPairs = async (one, onPair) => {
    for (let pair = 0; pair < PAIRS; pair++) {
      const order = pair % 2 ? [...windows].reverse() : windows;
      const got = new Map();
      for (const w of order) got.set(w, await one(w));
      onPair(...windows.map((w) => got.get(w)));
    }
  };
  await inPairs(
    (w) => typeKeys(w, KEYS),
    (e, f) => {
      windows[0].keys.push(...e);
      windows[1].keys.push(...f);
      ratios.median.push(median(f) / median(e));
      ratios.p90.push(quantile(f, 0.9) / quantile(e, 0.9));
    },
  );
  for (const w of windows) await burst(w); // thrown away
  await inPairs(burst, (e, f) => {
    windows[0].bursts.push(e);
    windows[1].bursts.push(f);
    ratios.burst.push(f / e);
  });
  for (const w of windows) w.fps.push(await framesPerSecond(w.b));
  for (const w of [...windows].reverse())
    console.log(
      `chat pane, ${w.label === "500" ? `${w.shown} messages` : "empty list"}: key press → next frame ` +
        `median ${fmt(median(w.keys))}, p90 ${fmt(quantile(w.keys, 0.9))} (${w.keys.length} keys); ` +
        `200 dw_event median ${fmt(median(w.bursts))} (${w.bursts.length} bursts); ` +
        `${w.fpsAfterWarmUp} frames a second after the warm-up, ${w.fps[0]} at the end`,
    );
  const [empty, full] = windows;
  console.log(
    `ratio 500 / empty over all keys: median ${(median(full.keys) / median(empty.keys)).toFixed(2)}×, ` +
      `p90 ${(quantile(full.keys, 0.9) / quantile(empty.keys, 0.9)).toFixed(2)}×, ` +
      `burst ${(median(full.bursts) / median(empty.bursts)).toFixed(2)}×; ` +
      `median of the ${PAIRS} pairs' ratios: median ${median(ratios.median).toFixed(2)}×, ` +
      `p90 ${median(ratios.p90).toFixed(2)}×, burst ${median(ratios.burst).toFixed(2)}×`,
  );
  const within = (r) => (r <= 1.1 ? "met" : "NOT met");
  console.log(
    `aim 500 / empty ≤ 1.1× for the median and the p90: ` +
      `${within(median(full.keys) / median(empty.keys))}, ` +
      `${within(quantile(full.keys, 0.9) / quantile(empty.keys, 0.9))}`,
  );
  console.log(`load average before ${loadBefore}, after ${await loadAverage()}`);
} finally {
  for (const w of windows) await w.h.tearDown();
}
