// Nothing of one work's frame reaches the next: a diary leaves a secret in window.name and saves
// as it goes (pagehide); the game shown after it finds window.name empty and history no longer
// than the first time, and the diary's last save is in its own store each time.
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import { frameText, page } from "../stage.mjs";

const diary = `<p id="visits"></p><script>
window.name = "secret of the diary";
document.getElementById("visits").textContent = localStorage.getItem("left") || "0";
addEventListener("pagehide", function () {
  localStorage.setItem("left", String(Number(localStorage.getItem("left") || "0") + 1));
});
</script>`;
const game = `<p id="name"></p><p id="history"></p><script>
document.getElementById("name").textContent = JSON.stringify(window.name);
document.getElementById("history").textContent = String(history.length);
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const now = Math.floor(Date.now() / 1000);
  await mkdir(`${root}/diary`, { recursive: true });
  await writeFile(`${root}/diary/index.html`, page("diary", diary));
  await utimes(`${root}/diary`, now - 600, now - 600);
  await mkdir(`${root}/game`, { recursive: true });
  await writeFile(`${root}/game/index.html`, page("game", game));
  const left = async () => {
    try {
      return JSON.parse(await readFile(`${root}/diary/.pebblix-kv.json`, "utf8")).left ?? null;
    } catch {
      return null;
    }
  };

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const open = async (title) => {
    await b.$(".stage-gallery-btn").click();
    await b.$(`.gallery-card[title="${title}"]`).click();
    await h.waitFor(
      async () => (await frameText(b, "#heading")) === title,
      15000,
      `the ${title} work on the stage`,
    );
  };
  await open("game");
  h.assertEqual(await frameText(b, "#name"), '""', "no name to begin with");
  const first = await frameText(b, "#history");
  for (let i = 1; i <= 3; i++) {
    await open("diary");
    h.assertEqual(await frameText(b, "#visits"), String(i - 1), "the diary's saves, seeded");
    await open("game");
    h.assertEqual(await frameText(b, "#name"), '""', `visit ${i}: the diary's window.name is gone`);
    h.assertEqual(await frameText(b, "#history"), first, `visit ${i}: history as long as before`);
    await h.waitFor(
      async () => (await left()) === String(i),
      10000,
      `visit ${i}: the diary's save as it went, in its own store`,
    );
  }
}
