// The main road with a game that keeps a best score: the agent announces its write before the
// work's folder exists (500 ms later the tool makes it), the game shows on the stage, the child
// plays three rounds with a reload between them, and the best score is the one the child made,
// on the stage, in the work's store, and after a close and a restart.
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, inFrame, page, pageTurn, sendChat, storedValues } from "../stage.mjs";

const game = page(
  "Tap Race",
  `<button id="tap">tap</button> <span id="score">0</span>
<button id="end">end</button> best: <span id="best"></span>
<script>
var score = 0;
var best = Number(localStorage.getItem("best") || 0);
document.getElementById("best").textContent = String(best);
document.getElementById("tap").onclick = function () {
  document.getElementById("score").textContent = String(++score);
};
document.getElementById("end").onclick = function () {
  if (score > best) {
    best = score;
    localStorage.setItem("best", String(best));
  }
  localStorage.setItem("rounds", String(Number(localStorage.getItem("rounds") || 0) + 1));
  score = 0;
  document.getElementById("score").textContent = "0";
  document.getElementById("best").textContent = String(best);
};
</script>`,
);

export default async function (h) {
  const folder = h.file("Pebblix", "tap_race");
  const turn = pageTurn(`${folder}/index.html`, game, "Tap Race is ready!", 500);
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await sendChat(b, "make a tapping game with a best score");
  await h.waitFor(
    async () =>
      (await frameText(b, "#best")) === "0" && !(await b.$(".stage-streaming-status").isExisting()),
    30000,
    "the game on the stage after the reply",
  );

  const stored = () => storedValues(folder);
  const play = (taps) =>
    inFrame(b, async () => {
      for (let i = 0; i < taps; i++) await b.$("#tap").click();
      await b.$("#end").click();
    });
  // What the stage shows next comes from the page loaded again, not the one before it.
  const reload = () =>
    inFrame(b, () =>
      b.execute(() => {
        document.getElementById("best").textContent = "reloading";
        location.reload();
      }),
    );

  for (const [round, taps, best] of [
    [1, 5, "5"],
    [2, 3, "5"],
    [3, 7, "7"],
  ]) {
    await play(taps);
    h.assertEqual(await frameText(b, "#best"), best, `round ${round}: the best on the stage`);
    await reload();
    await h.waitFor(
      async () => (await frameText(b, "#best")) === best,
      20000,
      `round ${round}: the best after a reload`,
    );
  }
  await h.waitFor(
    async () => (await stored())?.best === "7" && (await stored())?.rounds === "3",
    10000,
    "the best and the rounds in the work's store",
  );

  const again = await h.restart();
  await h.waitFor(
    async () => (await frameText(again, "#best")) === "7",
    20000,
    "the best after a restart",
  );
}
