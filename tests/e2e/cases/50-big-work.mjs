// A big work opens: the agent writes a 64 MiB page (its script after all of it); the page on disk
// gets its policy and shim in the head with the rest unchanged, the frame shows it through the
// asset scheme, its script runs and saves, and after a restart the start-up pick shows it with
// its saved count.
import { open, stat } from "node:fs/promises";
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, inFrame, pageTurn, sendChat, storedValues } from "../stage.mjs";

const FILLER = 64 << 20;
const head = `<!doctype html><html><head><meta charset="utf-8"><title>Big</title></head>`;
const tail =
  `<body><h1 id="heading">Big</h1><button id="inc">+1</button> <span id="count"></span>` +
  `<!--${"x".repeat(FILLER)}-->` +
  `<script>
var count = document.getElementById("count");
function show() { count.textContent = localStorage.getItem("count") || "0"; }
document.getElementById("inc").onclick = function () {
  localStorage.setItem("count", String(Number(localStorage.getItem("count") || 0) + 1));
  show();
};
show();
</script></body></html>`;

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_big");
  const index = `${folder}/index.html`;
  const turn = pageTurn(index, head + tail, "A big one");
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await sendChat(b, "make it big");
  await h.waitFor(
    async () =>
      (await frameText(b, "#count")) === "0" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    60000,
    "the big page's script after the reply",
  );

  // On disk: policy and shim right after <head>, every byte of the page after them.
  const size = (await stat(index)).size;
  const f = await open(index);
  const start = Buffer.alloc(8192);
  await f.read(start, 0, start.length, 0);
  const end = Buffer.alloc(tail.length);
  await f.read(end, 0, end.length, size - tail.length);
  await f.close();
  const text = start.toString("utf8");
  h.assert(
    text.startsWith(`<!doctype html><html><head>\n<meta http-equiv="Content-Security-Policy"`),
    `the policy first in the head: ${text.slice(0, 120)}`,
  );
  const shimEnd = text.indexOf("</script>", text.indexOf("<!-- pebblix-kv-shim -->"));
  h.assert(shimEnd > 0, "the shim in the head");
  h.assertEqual(
    text.slice(shimEnd + 9, shimEnd + 9 + 45),
    `<meta charset="utf-8"><title>Big</title></hea`,
    "the page's own head right after the shim",
  );
  h.assertEqual(end.toString("utf8"), tail, "the rest of the page unchanged");
  h.assertEqual(
    size,
    shimEnd + 9 + head.length - "<!doctype html><html><head>".length + tail.length,
    "nothing else added",
  );

  const stored = () => storedValues(folder);
  await inFrame(b, async () => {
    await b.$("#inc").click();
    await b.$("#inc").click();
  });
  await h.waitFor(async () => (await stored())?.count === "2", 10000, "count 2 in the store");

  const again = await h.restart();
  await h.waitFor(
    async () => (await frameText(again, "#count")) === "2",
    60000,
    "the big work after a restart, with its count",
  );
  await inFrame(again, () => again.$("#inc").click());
  await h.waitFor(async () => (await stored())?.count === "3", 10000, "the next click saved");
}
