// What a talkative agent costs the real window: an agent turn whose agent floods 2 GiB of one
// tool's progress events, then one that floods 2 GiB of content events.
//   node bench_agent_flood.mjs <pebblix> <fake_agent>
// For each: the slowest invocation round trip from the page while the flood runs, how long the
// stop takes to end the agent (progress flood) or the turn to end by the reply cap (content
// flood), and how far the program's peak resident memory rose above what it held before.
import { readFile } from "node:fs/promises";
import { Harness } from "../../tests/e2e/harness.mjs";
import { fakeAgent, fakeAgentRuns } from "../../tests/e2e/fake_agent.mjs";

const [binary, agent] = process.argv.slice(2);
const FLOOD = Number(process.env.BENCH_FLOOD_MIB ?? 2048) * 2 ** 20;

async function statusKiB(pid, field) {
  const text = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(text)[1]);
}

// What the program has read so far (the agent's pipe, mostly).
async function readBytes(pid) {
  const text = await readFile(`/proc/${pid}/io`, "utf8");
  return Number(/rchar:\s+(\d+)/.exec(text)[1]);
}

async function gone(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

const roundTrip = (b) =>
  b.execute(async () => {
    const t = performance.now();
    await window.__PEBBLIX__.invoke("read_memory");
    return performance.now() - t;
  });

async function flood(name, line, ends) {
  const h = new Harness(binary, `bench-flood-${name}`);
  try {
    await h.setUp();
    const steps = [
      { out: JSON.stringify({ type: "tool_use", id: "t1", name: "run_command", input: {} }) },
      // Whole lines, so that the line after the flood reads as its own.
      { flood: Math.floor(FLOOD / (line.length + 1)) * (line.length + 1), line },
      { out: JSON.stringify({ type: "tool_result", id: "t1", status: "success" }) },
      { hang: true },
    ];
    const env = await fakeAgent(h, [steps]);
    if (agent) env.DRIFTWING_TUI_BIN = agent;
    const b = await h.launch({ env });
    await b.setTimeout({ script: 600000 });
    const [pid] = await h.programPids();
    await new Promise((r) => setTimeout(r, 2000));
    const before = await statusKiB(pid, "VmRSS");
    const readBefore = await readBytes(pid);
    await b.execute(() => {
      window.__floodDone = false;
      window.__PEBBLIX__.listen("dw_event", (e) => {
        if (e.type === "tool_result") window.__floodDone = true;
      });
      window.__PEBBLIX__.invoke("ask_xiaomu", { prompt: "go" }).then(
        () => (window.__turnDone = true),
        () => (window.__turnDone = true),
      );
    });
    const started = Date.now();
    let slowest = 0;
    let trips = 0;
    for (;;) {
      slowest = Math.max(slowest, await roundTrip(b));
      trips += 1;
      const [done, turn] = await b.execute(() => [window.__floodDone, window.__turnDone]);
      if ((ends === "stop" && done) || (ends === "cap" && turn)) break;
      if (Date.now() - started > 420000) break;
    }
    const floodMs = Date.now() - started;
    const read = (await readBytes(pid)) - readBefore;
    let stopMs = 0;
    if (ends === "stop") {
      const [run] = await fakeAgentRuns(h);
      const t = Date.now();
      await h.invoke("cancel_xiaomu");
      while (!(await gone(run.pid))) await new Promise((r) => setTimeout(r, 10));
      stopMs = Date.now() - t;
    }
    const peak = await statusKiB(pid, "VmHWM");
    console.log(
      `${name}: ${(read / 2 ** 30).toFixed(2)} GiB read in ${floodMs} ms, ${trips} invocations, slowest ${slowest.toFixed(0)} ms` +
        (ends === "stop" ? `, stop ended the agent in ${stopMs} ms` : ", ended by the reply cap") +
        `, peak resident ${Math.round(before / 1024)} → ${Math.round(peak / 1024)} MiB` +
        ` (+${Math.round((peak - before) / 1024)} MiB)`,
    );
  } finally {
    await h.tearDown();
  }
}

await flood(
  "tool_progress",
  JSON.stringify({ type: "tool_progress", id: "t1", output: "x".repeat(60) }),
  "stop",
);
await flood("content", JSON.stringify({ type: "content", content: "x".repeat(80) }), "cap");
