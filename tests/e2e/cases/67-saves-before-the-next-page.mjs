// A game that saves and then goes on to its next page is served that page with what it saved:
// 100 "next level" steps by `location.reload()` right after `setItem`, then 60 steps of a save
// followed by `location.href = "level2.html"`. Every page tells the app page what it read, so
// each load is checked, not only the last one.
import { mkdir, writeFile } from "node:fs/promises";
import { frameText, keepFrameSteps, openGallery, page } from "../stage.mjs";

const tell = (what) => `parent.postMessage({ e2eStep: ${what} }, "*");`;
// Each load reads its level, says so, and saves the next one before reloading.
const levels = `<p id="level"></p><script>
var level = Number(localStorage.getItem("level") || 0);
document.getElementById("level").textContent = String(level);
${tell('"reload " + level')}
if (localStorage.getItem("go") === "1" && level < 100) {
  localStorage.setItem("level", level + 1);
  location.reload();
}
</script>`;
// The first page saves the step and goes to the second, which reads it and goes back.
const first = `<p id="step"></p><script>
var step = Number(localStorage.step || 0);
document.getElementById("step").textContent = String(step);
if (step < 60) {
  localStorage.step = step + 1;
  location.href = "level2.html";
}
</script>`;
const second = `<script>
${tell('"second " + localStorage.step')}
location.href = "index.html";
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/levels`, { recursive: true });
  await writeFile(`${root}/levels/index.html`, page("levels", levels));
  await writeFile(`${root}/levels/.pebblix-kv.json`, JSON.stringify({ go: "1" }));
  await mkdir(`${root}/pages`, { recursive: true });
  await writeFile(`${root}/pages/index.html`, page("pages", first));
  await writeFile(`${root}/pages/level2.html`, page("level2", second));

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const { steps, clear } = await keepFrameSteps(b);
  // The loads of a run, and how many of them read less than the save made just before them.
  const run = async (title, last, count) => {
    await clear();
    await openGallery(h, b);
    const card = `.gallery-card[title="${title}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${title} card`);
    await b.$(card).click();
    // A stale page saves its old value again and the game goes round once more: the run ends
    // on its last value, or is cut off at twice its steps.
    await h.waitFor(
      async () => {
        const s = await steps();
        return s.at(-1) === last || s.length >= 2 * count;
      },
      120000,
      `the ${title} steps`,
    );
    const seen = (await steps()).map((s) => Number(s.split(" ")[1]));
    const stale = seen.filter((n, i) => i > 0 && n <= seen[i - 1]).length;
    return `${title}: ${stale} stale of ${seen.length} loads (${count} wanted)`;
  };
  const reloads = await run("levels", "reload 100", 101);
  const pages = await run("pages", "second 60", 60);
  h.log.push(`${reloads}; ${pages}\n`);
  h.assertEqual(
    `${reloads}; ${pages}`,
    "levels: 0 stale of 101 loads (101 wanted); pages: 0 stale of 60 loads (60 wanted)",
    "every page served with the save made before it",
  );
  await h.waitFor(async () => (await frameText(b, "#step")) === "60", 10000, "the last step shown");
}
