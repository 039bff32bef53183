// What the cases on the agent's whole process tree share: a turn whose agent leaves a helper of
// every kind behind and hangs, and the check that every process of it is gone and reaped.
import { readFile } from "node:fs/promises";
import { launchChat, say, typeAndSend } from "./chat.mjs";
import { fakeAgent, fakeAgentRuns } from "./fake_agent.mjs";

/** Steps of an agent that starts a helper in its group, one in a session of its own holding
 * its output, and one orphaned in a session of its own, then hangs. */
export const leavesHelpers = () => [
  say({
    type: "tool_use",
    id: "s1",
    name: "exec_shell",
    input: { command: "npm start" },
  }),
  { spawn: {} },
  { spawn: { setsid: true, hold_stdout: true } },
  { spawn: { setsid: true, orphan: true } },
  { out: JSON.stringify({ type: "content", content: "working" }) },
  { hang: true },
];

/** Launches the program with that agent and starts a turn, as the child does (`ui`, in a
 * fresh home: the chat must show only its greeting) or by a call inside the page left pending
 * there; resolves to the browser and the pids of the guard, the agent and its three helpers. */
export async function turnWithHelpers(h, { ui = false } = {}) {
  const before = (await fakeAgentRuns(h)).length;
  const b = ui
    ? await launchChat(h, [leavesHelpers()])
    : await h.launch({ env: await fakeAgent(h, [leavesHelpers()]) });
  if (ui) await typeAndSend(b, ["Build a racing game"]);
  else
    await b.execute(() => {
      window.__e2eAsk = window.__PEBBLIX__.invoke("ask_xiaomu", {
        prompt: "Build a game",
      });
    });
  let run;
  await h.waitFor(
    async () => {
      run = (await fakeAgentRuns(h))[before];
      return run && run.grandchildren.length === 3;
    },
    30000,
    "the agent and its three helpers",
  );
  return {
    b,
    pids: [run.ppid, run.pid, ...run.grandchildren.map((g) => g.pid)],
  };
}

/** What /proc says of a pid: "gone" once it is reaped, else its state letter (Z a zombie). */
async function stateOf(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
  } catch {
    return "gone";
  }
}

/** Every pid reaped within 2 s, but those in `endedOnly`, which only have to have ended (a
 * zombie of init's is init's to reap). */
export async function allReapedSoon(h, pids, what, endedOnly = []) {
  let states = [];
  const done = async () => {
    states = await Promise.all(pids.map(stateOf));
    return states.every((s, i) => s === "gone" || (s === "Z" && endedOnly.includes(pids[i])));
  };
  try {
    await h.waitFor(done, 2000, `${what}: the guard, the agent and every helper reaped`);
  } catch (e) {
    throw new Error(`${e.message} (${pids.map((p, i) => `${p}: ${states[i]}`).join(", ")})`);
  }
}
