// The main road, with the agent in a real agent's order: each tool call is announced, then (after
// `pause` ms) its tool makes the folder and writes the page, then its result comes; two calls may
// be announced before either runs, and answered in either order, and a page may be written by a
// shell command. A gate between announcement and write holds the moment when the page is
// announced but not there yet.
import { readFile, rename, rm, symlink } from "node:fs/promises";
import { fakeAgent, fakeAgentRuns } from "./fake_agent.mjs";
import {
  calls as together,
  callsAnswered,
  frameText,
  goAhead,
  inFrame,
  mkdirCall,
  page,
  sendChat,
  shellWriteCall,
  textOf,
  toolCall,
  writeCall,
} from "./stage.mjs";

const say = (content) => ({ out: JSON.stringify({ type: "content", content }) });
const done = { out: JSON.stringify({ type: "done" }) };

/** A page that saves `key` once it loads. */
const savingPage = (heading, key) =>
  page(heading, `<script>localStorage.setItem(${JSON.stringify(key)}, "1");</script>`);

/**
 * A page that shows what its seed held for `seen` at load, then saves `key` every 50 ms (the
 * count shows in #ticks): a game that saves on a timer, saving late while its folder changes.
 */
const tickingPage = (heading, key, seen = key) =>
  page(
    heading,
    `<p id="seed"></p><p id="ticks">0</p><script>
document.getElementById("seed").textContent = localStorage.getItem(${JSON.stringify(seen)}) || "none";
var n = 0;
setInterval(function () {
  localStorage.setItem(${JSON.stringify(key)}, String(++n));
  document.getElementById("ticks").textContent = String(n);
}, 50);
</script>`,
  );

export async function mainRoad(h, pause) {
  const root = h.file("Pebblix");
  const dir = (w) => `${root}/${w}`;
  const index = (w) => `${root}/${w}/index.html`;
  const gate = (n) => h.file(`gate-${n}`);
  // A write held at its gate: announced, not made until the case lets it go.
  const gatedWrite = (id, w, html, n, name = "write_file") =>
    toolCall(
      id,
      name,
      { path: index(w) },
      [{ wait_for: gate(n) }, { write: index(w), text: html }],
      pause,
    );
  const write = (id, w, html, name) => writeCall(id, index(w), html, { name, pause });

  const turns = [
    // 1. A new work, with no older one on the stage.
    [gatedWrite("t1", "star", savingPage("star", "star"), 1), say("Your star game is ready"), done],
    // 2. A new work while an older one is shown.
    [gatedWrite("t1", "moon", savingPage("moon", "moon"), 2), say("Your moon game is ready"), done],
    // 3. A second turn edits the shown work.
    [write("e1", "moon", savingPage("moon and sun", "moon"), "edit_file"), say("Sun added"), done],
    // 4. The folder made by a shell command first.
    [mkdirCall("s1", dir("comet"), pause), write("t1", "comet", page("comet")), say("Comet"), done],
    // 5. One page written in steps; the last step is on the stage before the turn answers.
    [
      write("t1", "planet", page("planet 1")),
      write("e1", "planet", page("planet 2"), "edit_file"),
      write("e2", "planet", page("planet 3"), "edit_file"),
      { wait_for: gate(5) },
      say("Planet"),
      done,
    ],
    // 6. Two works in one turn; the turn answers with the last one it wrote.
    [
      write("t1", "twin-a", page("twin a")),
      write("t2", "twin-b", page("twin b")),
      say("Two"),
      done,
    ],
    // 7. Two new works announced together, then written, then both answered; the second one is
    // on the stage before the turn answers.
    [
      together(write("t1", "duo-a", page("duo a")), write("t2", "duo-b", page("duo b"))),
      { wait_for: gate(7) },
      say("Duo"),
      done,
    ],
    // 7, again with the second call answered first.
    [
      callsAnswered(
        [1, 0],
        write("t1", "pair-a", page("pair a")),
        write("t2", "pair-b", page("pair b")),
      ),
      { wait_for: gate("7b") },
      say("Pair"),
      done,
    ],
    // 8. A new work whose page a shell command writes.
    [shellWriteCall("s1", index("shell"), savingPage("shell", "shell"), pause), say("Shell"), done],
    // 9. A timer-saving work, whose folder is then swapped for a link to another work.
    [write("t1", "swap", tickingPage("swap", "swap")), say("Swap"), done],
    // 10. A timer-saving work, renamed, then a new work of the same name.
    [write("t1", "again", tickingPage("again 1", "a1")), say("Again"), done],
    [write("t1", "again", tickingPage("again 2", "a2", "a1")), say("Again"), done],
    // 11. That one deleted, then a new work of the same name again.
    [write("t1", "again", tickingPage("again 3", "a3", "a2")), say("Again"), done],
  ];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, turns)) } });
  await h.collect("dw_event");
  await h.collect("work_streaming");
  await h.collect("work_frame_refused");
  const heading = () => frameText(b, "#heading");
  const settled = async (text, what) =>
    h.waitFor(
      async () =>
        (await heading()) === text && !(await b.$(".stage-streaming-status").isExisting()),
      20000,
      what,
    );
  const stored = async (w) => {
    try {
      return JSON.parse(await readFile(`${dir(w)}/.pebblix-kv.json`, "utf8"));
    } catch {
      return {};
    }
  };
  const announced = async (n) => {
    await h.waitFor(
      async () => (await h.collected("dw_event")).filter((e) => e.type === "tool_use").length >= n,
      20000,
      `announcement ${n}`,
    );
  };
  let calls = 0; // tool calls announced so far

  // 1. From the welcome's busy view: while the page is announced and not written, the busy view
  // stays (no frame, no error page); once written it is on the stage, and saves to its folder.
  await h.waitFor(async () => (await b.$(".stage-welcome")).isExisting(), 20000, "the welcome");
  await sendChat(b, "make a star game");
  await announced((calls += 1));
  h.assert(await b.$(".stage-busy").isExisting(), "the busy view while the page is not there");
  h.assert(!(await b.$("iframe.stage-frame").isExisting()), "no frame for a page not written");
  await goAhead(gate(1));
  await settled("star", "the new work on the stage");
  await h.waitFor(async () => (await stored("star")).star === "1", 10000, "star's own save");

  // 2. With an older work shown: it stays until the new page is written, then gives way.
  await sendChat(b, "make a moon game");
  await announced((calls += 1));
  h.assertEqual(await heading(), "star", "the older work while the new page is not there");
  await goAhead(gate(2));
  await settled("moon", "the second new work on the stage");
  await h.waitFor(async () => (await stored("moon")).moon === "1", 10000, "moon's own save");
  h.assertEqual(await stored("star"), { star: "1" }, "nothing of moon in star");

  // Opened from the gallery right after, then another and back.
  const openFromGallery = async (w) => {
    await (await b.$(".stage-gallery-btn")).click();
    const card = await b.$(`.gallery-card[title="${w}"]`);
    await h.waitFor(() => card.isDisplayed(), 10000, `the card of ${w}`);
    await card.click();
    await settled(w, `${w} from the gallery`);
  };
  await openFromGallery("moon");
  await openFromGallery("star");
  await openFromGallery("moon");

  // 3. A second turn edits the shown work: it reloads.
  await sendChat(b, "add a sun");
  await settled("moon and sun", "the edited work");
  calls += 1;

  // 4. mkdir first, then write_file.
  await sendChat(b, "make a comet");
  await settled("comet", "the work whose folder a shell command made");
  calls += 2;

  // 5. In steps: the last write shows while the turn still runs (no reload lost to the
  // once-a-second bound).
  await sendChat(b, "make a planet");
  await announced((calls += 3));
  await h.waitFor(async () => (await heading()) === "planet 3", 20000, "the last step");
  h.assert(await b.$(".stage-streaming-status").isExisting(), "the turn still runs");
  await goAhead(gate(5));
  await settled("planet 3", "the page written in steps after the turn");

  // 6. Two works in one turn: the frame ends on the one the turn answers with.
  await sendChat(b, "make twins");
  await settled("twin b", "the work the turn answers with");
  calls += 2;

  // 7. Two calls announced before either runs: both pages are told, in the order the calls were
  // made, and the second is on the stage while the turn still runs.
  const toldBefore = (await h.collected("work_streaming")).length;
  await sendChat(b, "make a duo");
  await announced((calls += 2));
  await h.waitFor(async () => (await heading()) === "duo b", 20000, "the second announced page");
  h.assert(await b.$(".stage-streaming-status").isExisting(), "the duo's turn still runs");
  const events = (await h.collected("dw_event")).filter((e) => e.id === "t1" || e.id === "t2");
  h.assertEqual(
    events.slice(-4).map((e) => `${e.type} ${e.id}`),
    ["tool_use t1", "tool_use t2", "tool_result t1", "tool_result t2"],
    "both calls announced before their results",
  );
  // (Written at once, a page may be there by the time its announcement is read, and told then too.)
  const told = (await h.collected("work_streaming")).slice(toldBefore).map((e) => e.abs_path);
  h.assertEqual([...new Set(told)], [index("duo-a"), index("duo-b")], "the duo's pages told");
  await goAhead(gate(7));
  await settled("duo b", "the duo after the turn");

  // The second call answered before the first: the pages are still told in the order of the calls,
  // so the stage ends on the second one while the turn runs, never back on the first.
  const toldBeforePair = (await h.collected("work_streaming")).length;
  const eventsBeforePair = (await h.collected("dw_event")).length;
  await sendChat(b, "make a pair");
  await announced((calls += 2));
  const pairEvents = async () =>
    (await h.collected("dw_event"))
      .slice(eventsBeforePair)
      .filter((e) => e.id === "t1" || e.id === "t2")
      .map((e) => `${e.type} ${e.id}`);
  await h.waitFor(
    async () => (await pairEvents()).filter((e) => e.startsWith("tool_result")).length === 2,
    20000,
    "both results of the pair",
  );
  h.assertEqual(
    await pairEvents(),
    ["tool_use t1", "tool_use t2", "tool_result t2", "tool_result t1"],
    "the second call answered first",
  );
  await h.waitFor(async () => (await heading()) === "pair b", 20000, "the second page of the pair");
  h.assert(await b.$(".stage-streaming-status").isExisting(), "the pair's turn still runs");
  await goAhead(gate("7b"));
  await settled("pair b", "the pair after the turn");
  const pairTold = (await h.collected("work_streaming"))
    .slice(toldBeforePair)
    .map((e) => e.abs_path)
    .filter((p, i, all) => p !== all[i - 1]);
  h.assertEqual(
    pairTold,
    [index("pair-a"), index("pair-b")],
    "the pair's pages told in call order",
  );

  // 8. Written by a shell command, which no write call tells: the work is on the stage once the
  // turn answers with it, and saves to its own folder.
  await sendChat(b, "make a shell game");
  await settled("shell", "the work whose page a shell command wrote");
  calls += 1;
  await h.waitFor(async () => (await stored("shell")).shell === "1", 10000, "shell's own save");

  // 9. The shown folder swapped for a link to another work: its live page's saves land nowhere,
  // and the frame is let into neither folder by that name.
  await sendChat(b, "make a swap game");
  await settled("swap", "the swap work");
  calls += 1;
  await h.waitFor(async () => Number((await stored("swap")).swap) > 3, 10000, "swap's saves");
  const ticks = async () => Number(await frameText(b, "#ticks"));
  const swappedAt = await ticks();
  await rename(dir("swap"), dir("swap-real"));
  await symlink(dir("star"), dir("swap"));
  await h.waitFor(async () => (await ticks()) > swappedAt + 20, 10000, "late saves of swap");
  h.assertEqual(await stored("star"), { star: "1" }, "nothing of swap in star");
  const refusals = () => h.log.join("").split("refused a frame's way out of the shown work").length;
  const refusedBefore = refusals();
  await inFrame(b, () => b.execute(() => location.reload()));
  await h.waitFor(
    async () => refusals() > refusedBefore && (await h.collected("work_frame_refused")).length > 0,
    10000,
    "the reload through the link refused, and the app page told",
  );
  h.assert((await heading()) !== "star", "no page of star by the swapped name");
  h.assertEqual(await stored("star"), { star: "1" }, "still nothing of swap in star");
  await rm(dir("swap"));

  // 10. Renamed while its page saves, then a new work of that name: nothing of the old page in it.
  await sendChat(b, "make it again");
  await settled("again 1", "the first again");
  await h.waitFor(async () => Number((await stored("again")).a1) > 3, 10000, "again's saves");
  let at = await ticks();
  await rename(dir("again"), dir("again-moved"));
  await h.waitFor(async () => (await ticks()) > at + 20, 10000, "late saves after the rename");
  await sendChat(b, "make it again");
  await settled("again 2", "the second again");
  h.assertEqual(await frameText(b, "#seed"), "none", "the new work's seed holds nothing old");
  await h.waitFor(async () => Number((await stored("again")).a2) > 3, 10000, "its own saves");
  h.assert(!("a1" in (await stored("again"))), "no save of the renamed work's page in the new");

  // 11. Deleted while its page saves, then made again.
  at = await ticks();
  // The page's saves go on meanwhile: rm -rf meets the odd new file as it would by hand.
  await rm(dir("again"), { recursive: true, maxRetries: 20 });
  await h.waitFor(async () => (await ticks()) > at + 20, 10000, "late saves after the delete");
  await sendChat(b, "make it again");
  await settled("again 3", "the third again");
  h.assertEqual(await frameText(b, "#seed"), "none", "the remade work's seed holds nothing old");
  await h.waitFor(async () => Number((await stored("again")).a3) > 3, 10000, "its own saves");
  h.assert(!("a2" in (await stored("again"))), "no save of the deleted work's page in the new");

  h.assertEqual((await fakeAgentRuns(h)).length, turns.length, "one agent run per turn");
  // The first of two works one turn writes becomes the shown work and gives way to the second
  // at once: its page's navigation may be decided after the second is shown, and is then refused,
  // as a way out of the shown work is. Every other refusal is a fault but the one through the link.
  const superseded = /\/(twin|duo|pair)-a\/index\.html/;
  h.assertEqual(
    (await h.collected("work_frame_refused")).filter((r) => !superseded.test(r.uri)).length,
    1,
    "no page refused along the road but the one through the link",
  );
  h.assert(
    !(await textOf(b, ".stage-unshowable")),
    "never told that a work cannot be shown along the road",
  );
}
