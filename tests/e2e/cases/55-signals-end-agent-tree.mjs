// SIGTERM, SIGINT and SIGHUP to the program while the agent hangs with helpers (one in its
// group, one in a session of its own holding the output, one orphaned): the program closes as a
// confirmed close does and every process of the turn is gone and reaped within 2 s of its end.
// Killed outright (SIGKILL), the program can do nothing, and the tree still ends: its guard
// sees the program die. A second signal while the close waits (here on a stopped guard) ends
// the program at once, and the guard ends the tree once it runs again.
import { allReapedSoon, turnWithHelpers } from "../agent_tree.mjs";

const said = (h, from) => h.log.join("").slice(from);
const handled = (signal) => `→ ${signal}: stopping the agent, then closing the window`;

export default async function (h) {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP", "SIGKILL"]) {
    const { pids } = await turnWithHelpers(h);
    const program = await h.programPids();
    h.assertEqual(program.length, 1, `${signal}: one program process`);
    const from = h.log.join("").length;
    process.kill(program[0], signal);
    await h.waitForExit(20000);
    // Killed outright, the program never reaps its child, the guard: init does.
    await allReapedSoon(h, pids, signal, signal === "SIGKILL" ? [pids[0]] : []);
    if (signal === "SIGKILL") h.assert(!said(h, from).includes("→ SIG"), "nothing handles SIGKILL");
    else
      h.assert(
        said(h, from).includes(handled(signal)),
        `${signal}: handled on the main loop: ${said(h, from).slice(-2000)}`,
      );
    await h.endSession();
  }

  const { pids } = await turnWithHelpers(h);
  const [guard] = pids;
  const [program] = await h.programPids();
  const from = h.log.join("").length;
  process.kill(guard, "SIGSTOP");
  process.kill(program, "SIGTERM");
  await h.waitFor(() => said(h, from).includes(handled("SIGTERM")), 10000, "the first signal");
  process.kill(program, "SIGTERM");
  await h.waitForExit(20000);
  h.assert(
    !said(h, from).includes("did not end in time"),
    `ended before the cancel gave up on the guard: ${said(h, from).slice(-2000)}`,
  );
  process.kill(guard, "SIGCONT");
  await allReapedSoon(h, pids, "a second SIGTERM", [guard]);
  await h.endSession();
}
