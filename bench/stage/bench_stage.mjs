// The stage in the real window, driven like the end-to-end cases:
//   node bench_stage.mjs <pebblix> <fake_agent>
// 1. Streaming reload: from the agent's announcement of its page to that page's heartbeat in
//    the stage frame, against the same file loaded into a bare frame by a script of the page.
// 2. Saves in a burst: a work page calls setItem 1,000 times; the time until .pebblix-kv.json
//    holds the last value, and the round trip of a command that does no work, issued once the
//    page's burst is done.
// 3. A big work: how much the program's resident memory grows while a 64 MiB page is served.
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import { fakeAgent } from "../../tests/e2e/fake_agent.mjs";
import { Harness } from "../../tests/e2e/harness.mjs";
import { page, sendChat } from "../../tests/e2e/stage.mjs";

const [binary, agent] = process.argv.slice(2);
const RUNS = 20;
const RELOAD_GAP_MS = 1_300; // over the frame's one-reload-a-second limit
const BURSTS = 5;
const SAVES = 1_000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

/** Records, inside the page, when each heartbeat of the stage frame arrives (epoch ms). */
const recordHeartbeats = (b) =>
  b.execute(() => {
    window.__beats = [];
    window.addEventListener("message", (e) => {
      const frame = document.querySelector("iframe.stage-frame");
      if (frame && e.source === frame.contentWindow && e.data?.type === "pebblix_iframe")
        window.__beats.push(performance.timeOrigin + performance.now());
    });
  });

/** Loads `path` `runs` times into a sandboxed frame of the page's own; load → heartbeat times. */
const bareFrame = (b, path, runs = RUNS) =>
  b.executeAsync(
    (path, runs, done) => {
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts allow-downloads allow-modals");
      // over the stage frame, at its size
      const r = document.querySelector("main.stage").getBoundingClientRect();
      f.style.cssText =
        `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;` +
        `height:${r.height}px;border:0;z-index:50;background:#fff`;
      document.body.appendChild(f);
      const times = [];
      let started = 0;
      const next = () => {
        if (times.length === runs) {
          window.removeEventListener("message", onMessage);
          f.remove();
          return done(times);
        }
        started = performance.now();
        f.src = `${window.__PEBBLIX__.convertFileSrc(path)}?t=${Date.now()}`;
      };
      const onMessage = (e) => {
        if (e.source !== f.contentWindow || e.data?.type !== "pebblix_iframe") return;
        times.push(performance.now() - started);
        setTimeout(next, 200);
      };
      window.addEventListener("message", onMessage);
      next();
    },
    path,
    runs,
  );

async function streamingReload(h) {
  const index = h.file("Pebblix", "bench_stream", "index.html");
  const steps = [{ write: index, text: page("streamed") }];
  for (let i = 0; i < RUNS; i++) {
    const announce = {
      type: "tool_use",
      id: "{now_ns}",
      name: "write_file",
      input: { path: index },
    };
    steps.push({ out: JSON.stringify(announce) }, { sleep_ms: RELOAD_GAP_MS });
  }
  steps.push({ out: JSON.stringify({ type: "done" }) });
  const env = { ...(await fakeAgent(h, [steps])), DRIFTWING_TUI_BIN: agent, LANGUAGE: "en" };
  const b = await h.launch({ env });
  await h.collect("dw_event");
  await recordHeartbeats(b);
  // when the stage frame gets its new address (or comes into being with it)
  await b.execute(() => {
    window.__srcSet = [];
    const isFrame = (n) => n.nodeType === 1 && n.matches("iframe.stage-frame");
    const hit = (m) =>
      m.type === "attributes"
        ? isFrame(m.target)
        : [...m.addedNodes].some((n) => isFrame(n) || n.querySelector?.("iframe.stage-frame"));
    new MutationObserver((list) => {
      if (list.some(hit)) window.__srcSet.push(performance.timeOrigin + performance.now());
    }).observe(document.body, { subtree: true, childList: true, attributeFilter: ["src"] });
  });
  await b.executeAsync((done) => {
    window.__streamed = [];
    window.__PEBBLIX__
      .listen("work_streaming", () =>
        window.__streamed.push(performance.timeOrigin + performance.now()),
      )
      .then(() => done());
  });
  await sendChat(b, "go");
  const announcements = async () =>
    (await h.collected("dw_event")).filter((e) => e.type === "tool_use");
  await h.waitFor(
    async () => (await announcements()).length >= RUNS,
    RUNS * 10_000,
    "every announcement",
  );
  await h.waitFor(
    async () => !(await b.$(".stage-streaming-status").isExisting()),
    30_000,
    "the end of the turn",
  );
  const announced = (await announcements()).map((e) => Number(BigInt(e.id) / 1000n) / 1000);
  const beats = await b.execute(() => window.__beats);
  const stage = announced.map((t) => beats.find((x) => x > t) - t).filter((d) => d >= 0);
  // where the time goes: to the event's arrival in the page, then to the heartbeat
  const streamed = await b.execute(() => window.__streamed);
  const toEvent = announced.map((t) => streamed.find((x) => x > t) - t).filter((d) => d >= 0);
  const srcSet = await b.execute(() => window.__srcSet);
  const toSrc = streamed.map((t) => srcSet.find((x) => x >= t) - t).filter((d) => d >= 0);
  const srcToBeat = srcSet.map((t) => beats.find((x) => x > t) - t).filter((d) => d >= 0);

  // The same file, the same way (a new address each time), into a frame of the page's own:
  // while a turn runs (the pill and its animations drawing, as in the stage's case) and idle.
  await fakeAgent(h, [[{ hang: true }]]);
  await sendChat(b, "wait");
  await h.waitFor(
    async () => (await b.$(".stage-streaming-status")).isExisting(),
    30_000,
    "the pill",
  );
  const bareBusy = await bareFrame(b, index);
  await b.$(".stage-streaming-cancel").click();
  await h.waitFor(
    async () => !(await b.$(".stage-streaming-status").isExisting()),
    30_000,
    "the stop",
  );
  const bareIdle = await bareFrame(b, index);
  await h.endSession();

  const s = median(stage);
  const busy = median(bareBusy);
  console.log(
    `streaming reload (median of ${stage.length}): announcement → heartbeat in stage-frame ${ms(s)} ` +
      `(to the work_streaming event in the page ${ms(median(toEvent))}, to the frame's new ` +
      `address ${ms(median(toSrc))}, from there to the heartbeat ${ms(median(srcToBeat))}); ` +
      `a bare frame loading the same file: ${ms(busy)} during a turn, ${ms(median(bareIdle))} ` +
      `idle; ratio ${(s / busy).toFixed(2)}× against the bare frame during a turn (aim ≤ 1.3×)`,
  );
}

const burstPage = page(
  "saves",
  `<script>
window.burst = function (n) {
  for (var i = 0; i < n; i++) localStorage.setItem("n", String(i));
  localStorage.setItem("last", String(Math.random()));
  parent.postMessage({ benchBurst: "done" }, "*");
};
</script>`,
);

async function savesInABurst(h) {
  const folder = h.file("Pebblix", "bench_saves");
  await mkdir(folder, { recursive: true });
  await writeFile(`${folder}/index.html`, burstPage);
  const t = Math.floor(Date.now() / 1000) - 60;
  await utimes(folder, t, t);
  const b = await h.launch({ env: { DRIFTWING_TUI_BIN: agent, LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".stage-gallery-btn")).isEnabled(), 20_000, "the work");
  await b.$(".stage-gallery-btn").click();
  await b.$(".gallery-card").click();
  await h.waitFor(async () => (await b.$("iframe.stage-frame")).isExisting(), 10_000, "the frame");

  const idle = await b.executeAsync((done) => {
    const times = [];
    const one = () => {
      const t0 = performance.now();
      window.__PEBBLIX__.invoke("read_debug_log").finally(() => {
        times.push(performance.now() - t0);
        if (times.length < 20) one();
        else done(times);
      });
    };
    one();
  });

  const stored = async () => {
    try {
      return JSON.parse(await readFile(`${folder}/.pebblix-kv.json`, "utf8"));
    } catch {
      return null;
    }
  };
  const untilStored = [];
  const roundTrips = [];
  for (let round = 0; round < BURSTS; round++) {
    // In the window: once the page's burst is done (each save has left the page as it was
    // made), one command that does no work.
    await b.execute(() => {
      window.__probe = null;
      const frame = document.querySelector("iframe.stage-frame");
      const onMessage = (e) => {
        if (e.source !== frame.contentWindow || e.data?.benchBurst !== "done") return;
        window.removeEventListener("message", onMessage);
        const t0 = performance.now();
        window.__PEBBLIX__.invoke("read_debug_log").finally(() => {
          window.__probe = performance.now() - t0;
        });
      };
      window.addEventListener("message", onMessage);
    });
    await b.switchFrame(await b.$("iframe.stage-frame"));
    const started = await b.execute((n) => {
      const t0 = performance.timeOrigin + performance.now();
      window.burst(n);
      return { t0, last: localStorage.getItem("last") };
    }, SAVES);
    await b.switchToParentFrame();
    for (;;) {
      const kv = await stored();
      if (kv?.last === started.last && kv?.n === String(SAVES - 1)) break;
      await new Promise((r) => setTimeout(r, 2));
    }
    untilStored.push(Date.now() - started.t0);
    await h.waitFor(() => b.execute(() => window.__probe !== null), 60_000, "the probe's answer");
    roundTrips.push(await b.execute(() => window.__probe));
  }
  await h.endSession();
  console.log(
    `saves in a burst (${SAVES} setItem, ${BURSTS} bursts): until .pebblix-kv.json holds the last ` +
      `value median ${ms(median(untilStored))} (max ${ms(Math.max(...untilStored))}); a no-work ` +
      `command's round trip behind them median ${ms(median(roundTrips))} (max ` +
      `${ms(Math.max(...roundTrips))}), idle ${ms(median(idle))}`,
  );
}

// A 64 MiB page served to a frame (its policy and shim put in its head, the rest streamed from the
// file): the program's peak resident memory, reset just before each load, against its level then.
const BIG_BYTES = 64 << 20;
const BIG_RUNS = 3;

async function bigPage(h) {
  const folder = h.file("Pebblix", "bench_big");
  await mkdir(folder, { recursive: true });
  await writeFile(
    `${folder}/index.html`,
    page("big", `<!--${"x".repeat(BIG_BYTES)}--><p id="end">end</p>`),
  );
  const b = await h.launch({ env: { DRIFTWING_TUI_BIN: agent, LANGUAGE: "en" } });
  const [pid] = await h.programPids();
  const kib = async (field) => {
    const status = await readFile(`/proc/${pid}/status`, "utf8");
    return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]);
  };
  const growth = [];
  for (let i = 0; i < BIG_RUNS; i++) {
    await writeFile(`/proc/${pid}/clear_refs`, "5"); // the peak starts again from now
    const before = await kib("VmRSS");
    const [loaded] = await bareFrame(b, `${folder}/index.html`, 1);
    growth.push({ mib: ((await kib("VmHWM")) - before) / 1024, ms: loaded });
  }
  await h.endSession();
  const worst = Math.max(...growth.map((g) => g.mib));
  console.log(
    `big page (${BIG_BYTES >> 20} MiB, ${BIG_RUNS} loads): program's resident memory grew by at ` +
      `most ${worst.toFixed(1)} MiB over its level before the load (aim < 16 MiB); each load ` +
      growth.map((g) => `${g.mib.toFixed(1)} MiB in ${ms(g.ms)}`).join(", "),
  );
}

const only = process.env.BENCH_STAGE_ONLY;
for (const [name, run] of [
  ["stage-streaming", streamingReload],
  ["stage-saves", savesInABurst],
  ["stage-big-page", bigPage],
].filter(([n]) => !only || n.includes(only))) {
  const h = new Harness(binary, name);
  try {
    await h.setUp();
    await run(h);
  } catch (e) {
    console.log(`${name} failed: ${e && e.stack ? e.stack : e}\n${h.logTail()}`);
    process.exitCode = 1;
  } finally {
    await h.tearDown();
  }
}
