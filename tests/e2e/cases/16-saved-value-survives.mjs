// A saved value survives: the agent's counter page keeps its count through localStorage; the
// clicks land in the folder's .pebblix-kv.json, a burst of mixed set/del/clear leaves the file
// equal to the page's own final state, and after a restart the start-up pick shows the work
// with its count and keeps saving to that folder.
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, inFrame, page, pageTurn, sendChat, storedValues } from "../stage.mjs";

const script = `<script>
var count = document.getElementById("count");
function show() { count.textContent = localStorage.getItem("count") || "0"; }
document.getElementById("inc").onclick = function () {
  localStorage.setItem("count", String(Number(localStorage.getItem("count") || 0) + 1));
  show();
};
document.getElementById("burst").onclick = function () {
  for (var i = 0; i < 200; i++) {
    var k = "k" + (i % 7);
    if (i === 120) {
      var kept = localStorage.getItem("count");
      localStorage.clear();
      localStorage.setItem("count", kept);
    } else if (i % 3 === 2) localStorage.removeItem(k);
    else localStorage.setItem(k, "v" + i + "\\u00e9\\"<");
  }
  var state = {};
  for (var j = 0; j < localStorage.length; j++) state[localStorage.key(j)] = localStorage.getItem(localStorage.key(j));
  document.getElementById("state").textContent = JSON.stringify(state);
};
show();
</script>`;

const sorted = (o) => JSON.stringify(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_counter");
  const index = `${folder}/index.html`;
  const body =
    '<button id="inc">+1</button> <span id="count"></span>' +
    '<button id="burst">burst</button><pre id="state"></pre>' +
    script;
  const turn = pageTurn(index, page("Counter", body), "A counter for you");
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await sendChat(b, "make a counter");
  await h.waitFor(
    async () =>
      (await frameText(b, "#count")) === "0" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    20000,
    "the counter after the reply",
  );

  const stored = () => storedValues(folder);
  await inFrame(b, async () => {
    for (let i = 0; i < 3; i++) await b.$("#inc").click();
  });
  await h.waitFor(
    async () => (await stored())?.count === "3",
    10000,
    "count 3 in the folder's store",
  );

  const finalState = await inFrame(b, async () => {
    await b.$("#burst").click();
    return JSON.parse(await b.$("#state").getText());
  });
  h.assertEqual(finalState.count, "3", "the burst keeps the count");
  h.assert(Object.keys(finalState).length > 1, "the burst leaves values of its own");
  await h.waitFor(
    async () => sorted((await stored()) ?? {}) === sorted(finalState),
    15000,
    "the store equal to the page's final state",
  );

  const again = await h.restart();
  await h.waitFor(
    async () => (await frameText(again, "#count")) === "3",
    20000,
    "the start-up pick with its count",
  );
  await inFrame(again, () => again.$("#inc").click());
  await h.waitFor(async () => (await stored())?.count === "4", 10000, "the next click saved there");
  h.assertEqual(sorted(await stored()), sorted({ ...finalState, count: "4" }), "the rest kept");
}
