// The fake agent for a case: the program finds it through DRIFTWING_TUI_BIN and plays the step
// lists of a script file in the case's home (format: tests/support/fake_agent/fake_agent.cpp).
//   await h.launch({ env: await fakeAgent(h, [[{ out: '{"type":"done"}' }]]) });
// Calling fakeAgent again rewrites the script between turns: its first list is for the next run.
// Tool calls in a real agent's order (announced, then made, then answered): toolCall and its
// kin in stage.mjs.
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";

/** The fake agent built beside the program (build/tests/support/fake_agent/fake_agent). */
export function fakeAgentPath(binary) {
  return path.join(path.dirname(binary), "tests", "support", "fake_agent", "fake_agent");
}

function folders(h) {
  const dir = h.file("fake-agent");
  return { dir, script: path.join(dir, "script.json"), records: path.join(dir, "runs") };
}

/** What every run so far recorded (argv, env, cwd, pid, pgid, grandchildren), oldest first. */
export async function fakeAgentRuns(h) {
  const { records } = folders(h);
  let names = [];
  try {
    names = await readdir(records);
  } catch {
    return [];
  }
  const runs = [];
  for (let n = 0; names.includes(`run-${n}.json`); n++)
    runs.push(JSON.parse(await readFile(path.join(records, `run-${n}.json`), "utf8")));
  return runs;
}

/** Writes the script (one step list per coming run); resolves to the environment to launch with. */
export async function fakeAgent(h, runs) {
  const { dir, script, records } = folders(h);
  await mkdir(dir, { recursive: true });
  const base = (await fakeAgentRuns(h)).length;
  await writeFile(script, JSON.stringify({ base, runs }));
  return {
    DRIFTWING_TUI_BIN: fakeAgentPath(h.binary),
    FAKE_AGENT_SCRIPT: script,
    FAKE_AGENT_RECORDS: records,
  };
}
