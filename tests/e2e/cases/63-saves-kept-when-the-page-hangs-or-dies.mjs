// A best score saved just before the game hangs or its web process dies is kept, as a browser
// keeps what its storage has taken: the snake fills the board, the best is saved, and the loop
// that looks for a free square never ends. Four rounds, each with a higher best: the loop in the
// same task as the save, in the next task, after 200 other values, and a web process killed from
// outside while the page waits on a dialog right after its save. Each time the value is in the work's
// store file once the program has brought its page back, and the game shows it after a restart.
import { mkdir, writeFile } from "node:fs/promises";
import { nextWorkDialog } from "../desktop.mjs";
import { count, restart } from "../recovery.mjs";
import { frameText, openGallery, page, storedValues } from "../stage.mjs";

const game = `<p>best: <span id="best"></span></p><script>
document.getElementById("best").textContent = localStorage.getItem("best") || "none";
function spin() { for (;;) {} }
addEventListener("message", function (e) {
  var go = e.data && e.data.e2eGo;
  if (!go) return;
  if (go.how === "many")
    for (var i = 0; i < 200; i++) localStorage.setItem("cell-" + i, String(i * go.best));
  localStorage.setItem("best", String(go.best));
  if (go.how === "killed") alert("saved");
  if (go.how === "next") setTimeout(spin, 0);
  else spin();
});
</script>`;

export default async function (h) {
  const folder = h.file("Pebblix", "snake");
  await mkdir(folder, { recursive: true });
  await writeFile(`${folder}/index.html`, page("snake", game));

  let b = await h.launch({ env: { LANGUAGE: "en" } });
  let shown = "none";
  const rounds = [
    ["the same task", "same", 9],
    ["the next task", "next", 10],
    ["the task that saved 200 values before it", "many", 11],
    ["a web process killed from outside", "killed", 12],
  ];
  for (const [what, how, best] of rounds) {
    await openGallery(h, b);
    const card = '.gallery-card[title="snake"]';
    await h.waitFor(() => b.$(card).isExisting(), 15000, "the work's card");
    await b.$(card).click();
    await h.waitFor(async () => (await frameText(b, "#best")) === shown, 15000, `best ${shown}`);
    const loads = count(h, "→ page loaded");
    // Told a moment later, so that the driver has this script's answer before the page hangs.
    await b.execute(
      (go) => {
        const frame = document.querySelector("iframe.stage-frame").contentWindow;
        setTimeout(() => frame.postMessage(go, "*"), 200);
        return true;
      },
      { e2eGo: { how, best } },
    );
    if (how === "killed") {
      // Its dialog, on the display, says the save is made; the page waits on it (as it would
      // in its loop), and its web process is killed meanwhile.
      await nextWorkDialog(h, "snake", undefined, "the game's dialog after its save");
      for (const pid of await h.homePids((exe) => exe.endsWith("/WebKitWebProcess")))
        process.kill(pid, "SIGKILL");
    }
    await h.waitFor(() => count(h, "→ page loaded") > loads, 60000, `${what}: the page back`);
    // Written within the store's interval; the page came back seconds after the save.
    await h.waitFor(
      async () => (await storedValues(folder))?.best === String(best),
      10000,
      `${what}: the best score in the work's store once the program has recovered`,
    );
    if (how === "many") {
      const stored = await storedValues(folder);
      const cells = Array.from({ length: 200 }, (_, i) => stored[`cell-${i}`]);
      h.assertEqual(
        cells,
        Array.from({ length: 200 }, (_, i) => String(i * best)),
        "the cells",
      );
    }
    b = await restart(h);
    shown = String(best);
  }
  h.assert(
    h.log.join("").includes("web process ended (crashed)"),
    "the last web process was killed, not ended by the watchdog",
  );
  await openGallery(h, b);
  await b.$('.gallery-card[title="snake"]').click();
  await h.waitFor(async () => (await frameText(b, "#best")) === "12", 15000, "the last best");
}
