// From a work's page starting to spin to the app page answering again (its script's first
// message through the bridge after the reload), over five runs:
//   node bench_recovery.mjs <pebblix>
// The work is written by a fake agent during a turn, as in the real-window case of a stuck work,
// so the recovery also ends the turn. The load average is printed beside each run: the figure
// means little on a loaded machine.
import { readFile } from "node:fs/promises";
import { Harness } from "../../tests/e2e/harness.mjs";
import { fakeAgent } from "../../tests/e2e/fake_agent.mjs";
import { SPIN_AFTER_MS, spinningPage } from "../../tests/e2e/recovery.mjs";
import { frameText, sendChat, writeEvent } from "../../tests/e2e/stage.mjs";

const [binary] = process.argv.slice(2);
const RUNS = 5;

const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ")[0];

/** Notes when lines arrive in the program's output. */
function timeLines(h) {
  const seen = [];
  const log = [];
  log.push = (...chunks) => {
    for (const c of chunks)
      for (const [key, text] of [
        ["end", "ending its web process"],
        ["gone", "web process ended"],
        ["again", "→ loading the page again"],
        ["loaded", "→ page loaded"],
      ])
        if (String(c).includes(text)) seen.push([key, Date.now()]);
    return Array.prototype.push.apply(log, chunks);
  };
  h.log = log;
  return (key, n = 1) => seen.filter(([k]) => k === key)[n - 1]?.[1];
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const backs = [];
for (let run = 0; run < RUNS; run++) {
  const h = new Harness(binary, `bench-recovery-${run}`);
  try {
    await h.setUp();
    const at = timeLines(h);
    const index = h.file("Pebblix", "spin", "index.html");
    const turn = [{ write: index, text: spinningPage("spin") }, { out: writeEvent("t1", index) }];
    turn.push({ hang: true });
    const b = await h.launch({
      env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) },
    });
    await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 30000, "the chat");
    const loadBefore = await loadAverage();
    await sendChat(b, "make a spinner");
    let stamp = 0;
    await h.waitFor(
      async () =>
        (stamp = Number(/^spin (\d+)$/.exec((await frameText(b, "#heading")) ?? "")?.[1] ?? 0)) > 0,
      30000,
      "the spinning page",
    );
    const spun = stamp + SPIN_AFTER_MS;
    await h.waitFor(async () => at("loaded", 2) !== undefined, 60000, "the page answering again");
    const back = at("loaded", 2) - spun;
    backs.push(back);
    console.log(
      `run ${run + 1}: spin → ended ${at("end") - spun} ms, → turn over and reload asked ` +
        `${at("again") - spun} ms, → answering again ${back} ms ` +
        `(load average ${loadBefore} → ${await loadAverage()})`,
    );
  } finally {
    await h.tearDown();
  }
}
console.log(
  `spin → answering again over ${RUNS} runs: median ${median(backs)} ms, max ${Math.max(...backs)} ms`,
);
