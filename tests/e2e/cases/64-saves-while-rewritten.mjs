// A game that saves all the time is on the stage while the agent rewrites it in five steps: every
// page the rewrites bring is seeded with at least every save the game had made before the app page
// asked for that page, also those still on their way to the app page then (the shell holds the
// page until they are stored). The game saves its state as games do, several values a tick, so
// the app page is often behind it. The stand-in announces each write before its tool writes, as
// the real agent does.
import { mkdir, writeFile } from "node:fs/promises";
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, openGallery, page, sendChat, writeCall } from "../stage.mjs";

const game = `<p id="n"></p><script>
var n = Number(localStorage.t || 0);
document.getElementById("n").textContent = String(n);
parent.postMessage({ e2eSeed: n, at: location.href }, "*");
setInterval(function () {
  n++;
  for (var k = 0; k < 8; k++) localStorage["v" + k] = String(n * 8 + k);
  localStorage.t = n;
  parent.postMessage({ e2eSaved: n }, "*");
}, 5);
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const index = `${root}/ticks/index.html`;
  await mkdir(`${root}/ticks`, { recursive: true });
  await writeFile(index, page("v0", game));
  const turn = [];
  for (let k = 1; k <= 5; k++)
    turn.push(
      writeCall(`t${k}`, index, page(`v${k}`, game), { pause: 200 }),
      { sleep_ms: 1200 }, // past the stage's throttle of reloads, so each write may bring one
    );
  turn.push(
    { out: JSON.stringify({ type: "content", content: "Rewritten" }) },
    { out: JSON.stringify({ type: "done" }) },
  );
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  // In the app page: the last save the game made before the frame was given a page to load, kept
  // by address, and the seed each page that loaded read (a page given and at once replaced by the
  // next never loads). When a page is given, the app page posts itself a mark: it comes after
  // every message the game had posted by then (posted messages keep their order), so the last
  // save heard before the mark is the last one made before the page was asked for.
  await b.execute(() => {
    const e2e = (window.__e2e = { heard: 0, asked: {}, seeds: [], marks: {}, nextMark: 1 });
    window.addEventListener("message", (e) => {
      if (typeof e.data?.e2eSaved === "number") e2e.heard = Math.max(e2e.heard, e.data.e2eSaved);
      if (typeof e.data?.e2eSeed === "number") e2e.seeds.push([e.data.e2eSeed, e.data.at]);
      if (typeof e.data?.e2eMark === "number" && e.source === window) {
        e2e.asked[e2e.marks[e.data.e2eMark]] = e2e.heard;
        delete e2e.marks[e.data.e2eMark];
      }
    });
    const given = (n) => n instanceof HTMLIFrameElement && n.matches(".stage-frame") && n.src;
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.type === "attributes" ? [r.target] : r.addedNodes)
          if (given(n)) {
            const mark = e2e.nextMark++;
            e2e.marks[mark] = n.src;
            window.postMessage({ e2eMark: mark }, "*");
          }
    }).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["src"],
    });
  });
  await openGallery(h, b);
  const card = '.gallery-card[title="ticks"]';
  await h.waitFor(() => b.$(card).isExisting(), 15000, "the game's card");
  await b.$(card).click();
  await h.waitFor(async () => (await frameText(b, "#heading")) === "v0", 15000, "the game shown");
  await sendChat(b, "make it better");
  await h.waitFor(
    async () =>
      (await frameText(b, "#heading")) === "v5" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    30000,
    "the last version after the reply",
  );
  const { asked, seeds } = await b.execute(() => window.__e2e);
  const stale = seeds.filter(([seed, at]) => !(seed >= asked[at])).length;
  h.log.push(`asked with ${JSON.stringify(asked)}, seeded with ${JSON.stringify(seeds)}\n`);
  h.assert(seeds.length >= 3, `pages loaded while rewritten: ${seeds.length}`);
  h.assertEqual(
    `${stale} of ${seeds.length} stale`,
    `0 of ${seeds.length} stale`,
    "pages seeded with less than the game had saved before they were asked for",
  );
}
