// A work that uses its storage the way beginners and assistants write it, by properties, in the
// real frame: what it writes so is stored, reads back, and is there again after a restart; the
// keys it lists are its own, and a key named after a method is only data.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery, page } from "../stage.mjs";

const game = `<button id="win">win</button><pre id="state"></pre><script>
function show() {
  document.getElementById("state").textContent = JSON.stringify({
    keys: Object.keys(localStorage).sort(),
    best: localStorage.best,
    coins: localStorage.coins,
    has: "coins" in localStorage,
    length: localStorage.length,
    storage: String(localStorage) + " " + (localStorage instanceof Storage),
    method: typeof localStorage.getItem,
    named: localStorage.getItem("getItem"),
  });
}
document.getElementById("win").onclick = function () {
  localStorage.best = Number(localStorage.best || 0) + 10;
  localStorage.setItem("coins", "9");
  localStorage.getItem = "mine";
  delete localStorage.temp;
  var full = null;
  try { localStorage.huge = "x".repeat(70000); } catch (e) { full = e.name; }
  localStorage.full = full;
  show();
};
show();
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/props`, { recursive: true });
  await writeFile(`${root}/props/index.html`, page("props", game));
  await writeFile(`${root}/props/.pebblix-kv.json`, JSON.stringify({ best: "5", temp: "t" }));
  const stored = async () => JSON.parse(await readFile(`${root}/props/.pebblix-kv.json`, "utf8"));
  const state = async (b) => JSON.parse((await frameText(b, "#state")) ?? "null");
  const open = async () => {
    const b = await h.launch({ env: { LANGUAGE: "en" } });
    await openGallery(h, b);
    const card = '.gallery-card[title="props"]';
    await h.waitFor(() => b.$(card).isExisting(), 15000, "the work's card");
    await b.$(card).click();
    await h.waitFor(async () => (await state(b)) !== null, 15000, "the work on the stage");
    return b;
  };

  const b = await open();
  h.assertEqual(
    JSON.stringify(await state(b)),
    JSON.stringify({
      keys: ["best", "temp"],
      best: "5",
      has: false,
      length: 2,
      storage: "[object Storage] true",
      method: "function",
      named: null,
    }),
    "the seed read by properties",
  );
  await inFrame(b, () => b.$("#win").click());
  const after = {
    keys: ["best", "coins", "full"],
    best: "15",
    coins: "9",
    has: true,
    length: 4,
    storage: "[object Storage] true",
    method: "function",
    named: "mine",
  };
  h.assertEqual(JSON.stringify(await state(b)), JSON.stringify(after), "the page after its writes");
  const want = JSON.stringify({
    best: "15",
    coins: "9",
    full: "QuotaExceededError",
    getItem: "mine",
  });
  await h.waitFor(async () => JSON.stringify(await stored()) === want, 10000, "the writes stored");

  await b.execute(() => window.__PEBBLIX__.window.close()).catch(() => {});
  await h.waitForExit(15000);
  await h.endSession();
  const again = await open();
  h.assertEqual(
    JSON.stringify(await state(again)),
    JSON.stringify(after),
    "the values after a restart",
  );
}
