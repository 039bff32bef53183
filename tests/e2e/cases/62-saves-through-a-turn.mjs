// A game that saves on a timer is on the stage when the child asks for a new work: the page being
// written comes up in the frame while the agent works, and again when the turn ends; the game's
// last saves stay in its own store and the new work's store holds only its own values.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, openGallery, page, pageTurn, sendChat } from "../stage.mjs";

const clock = `<script>
var n = 0;
setInterval(function () { localStorage.setItem("score", String(++n)); }, 2);
addEventListener("pagehide", function () { localStorage.setItem("last", "clock " + n); });
</script>`;
const fresh = `<script>localStorage.setItem("mine", "new");</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/clock`, { recursive: true });
  await writeFile(`${root}/clock/index.html`, page("clock", clock));
  const index = `${root}/e2e_fresh/index.html`;
  const turn = pageTurn(index, page("fresh", fresh), "Here it is");
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  const store = async (name) => {
    try {
      return JSON.parse(await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8"));
    } catch {
      return null;
    }
  };

  await openGallery(h, b);
  await b.$('.gallery-card[title="clock"]').click();
  await h.waitFor(async () => Number((await store("clock"))?.score) > 20, 20000, "the game saving");
  await sendChat(b, "make something new");
  await h.waitFor(
    async () =>
      (await frameText(b, "#heading")) === "fresh" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    20000,
    "the new work after the reply",
  );
  await h.waitFor(async () => (await store("e2e_fresh"))?.mine === "new", 10000, "its own save");
  await h.waitFor(async () => (await store("clock"))?.last !== undefined, 10000, "the game's last");
  h.assertEqual(await store("e2e_fresh"), { mine: "new" }, "the new work's store, its own only");
  const kv = await store("clock");
  h.assert(Number(kv.score) > 20 && kv.last.startsWith("clock "), `the game's: ${kv.last}`);
}
