// Two works that spin: the agent writes one during a turn while the other waits in the gallery.
// The first hang is recovered once; the page brought back puts nothing on the stage by itself
// (its start-up pick would put the other spinning work up and freeze the window again). The
// driver drops its session with the web process, so the program's own output tells: in a wait
// far longer than the other work's spin and the watchdog's limit together, nothing freezes.
import { mkdir, utimes, writeFile } from "node:fs/promises";
import {
  SPIN_AFTER_MS,
  count,
  reloadAddress,
  sleep,
  spinThroughTurn,
  spinningPage,
} from "../recovery.mjs";

export default async function (h) {
  const other = h.file("Pebblix", "e2e_spin_other");
  await mkdir(other, { recursive: true });
  await writeFile(`${other}/index.html`, spinningPage("other"));
  const past = Date.now() / 1000 - 3600;
  await utimes(other, past, past);
  const { b, folder } = await spinThroughTurn(h, "make a spinner");

  await h.waitFor(async () => count(h, "→ page loaded") === 2, 40000, "the page to load again");
  h.assertEqual(
    reloadAddress(h),
    `pebblix://localhost/?stuck=${encodeURIComponent(folder)}`,
    "the address names the first work",
  );
  // Time enough for the page's lists to arrive, the other work to spin and the watchdog to end
  // it, three times over.
  await sleep(3 * (SPIN_AFTER_MS + 8000) + 5000);
  h.assertEqual(count(h, "ending its web process"), 1, "one recovery, nothing froze after it");
  h.assertEqual(count(h, "→ page loaded"), 2, "the page stayed");
  h.assert((await h.programPids()).length > 0, "the program runs on");
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.endSession();
}
