// A page that saves 2,000 values and reloads, 30 times, while busy loops keep every core of the
// machine at work: each page is served every count the page before it saved. The case passes
// with or without the load (PEBBLIX_E2E_BUSY loops, default one per core; 0 for none); it logs how
// many rounds kept their count.
import { spawn } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import os from "node:os";
import { keepFrameSteps, openGallery, page } from "../stage.mjs";

// Its loops take every core: no other case runs beside it.
export const alone = true;

const ROUNDS = 30;
const SAVES = 2000;
const KEYS = 500;

// Each load checks the counts of its round, says so, then saves the next round's and reloads.
const game = `<p id="round"></p><script>
var round = Number(localStorage.getItem("round") || 0), bad = 0;
for (var i = 0; i < ${KEYS}; i++)
  if (round > 0 && localStorage.getItem("count-" + i) !== String(round)) bad++;
document.getElementById("round").textContent = String(round);
parent.postMessage({ e2eStep: round + " " + bad }, "*");
if (round < ${ROUNDS}) {
  for (var j = 0; j < ${SAVES} - 1; j++) localStorage.setItem("count-" + (j % ${KEYS}), String(round + 1));
  localStorage.setItem("round", String(round + 1));
  location.reload();
}
</script>`;

// Busy loops, each ended at the latest after `seconds` whatever becomes of the case. Each runs in
// a process group of its own, ended whole: the loop is a child of `timeout`, which a SIGKILL of its
// own would leave running.
function busyLoops(n, seconds) {
  const loops = [];
  for (let i = 0; i < n; i++)
    loops.push(
      spawn("timeout", [String(seconds), "sh", "-c", "while :; do :; done"], {
        stdio: "ignore",
        detached: true,
      }),
    );
  return () => {
    for (const p of loops) {
      try {
        process.kill(-p.pid, "SIGKILL");
      } catch {
        // ended already
      }
    }
  };
}

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/reloads`, { recursive: true });
  await writeFile(`${root}/reloads/index.html`, page("reloads", game));
  const busy = Number(process.env.PEBBLIX_E2E_BUSY ?? os.availableParallelism());

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const { steps } = await keepFrameSteps(b);
  await openGallery(h, b);
  const card = '.gallery-card[title="reloads"]';
  await h.waitFor(() => b.$(card).isExisting(), 15000, "the work's card");
  const stop = busyLoops(busy, 400);
  const started = Date.now();
  try {
    await b.$(card).click();
    // A page served an older round saves that round again: the run ends on its last round, or is
    // cut off once it has gone on twice as long.
    await h.waitFor(
      async () => {
        const s = await steps();
        return s.at(-1)?.startsWith(`${ROUNDS} `) || s.length >= 2 * (ROUNDS + 1);
      },
      300000,
      "the rounds",
    );
  } finally {
    stop();
  }
  const seen = (await steps()).map((s) => s.split(" ").map(Number));
  const kept = seen.filter(([r, bad], i) => i > 0 && r === seen[i - 1][0] + 1 && bad === 0).length;
  // Every load but the last saved a round; a round is kept when the next page saw all of it.
  const figure =
    `${busy} busy loops: ${kept} of ${seen.length - 1} rounds kept their count, ` +
    `${Date.now() - started} ms`;
  h.log.push(`${figure}\n`);
  console.log(`      ${figure}`);
  h.assertEqual(
    JSON.stringify(seen),
    JSON.stringify(Array.from({ length: ROUNDS + 1 }, (_, r) => [r, 0])),
    "every page served with every save made before it",
  );
}
