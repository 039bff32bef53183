// Paging through a long conversation: the newest twenty with the scroll line, older pages at the
// top without the view jumping and without repeating what this window's own send stored, the
// start of the story, and a reply that leaves alone a child reading further up.
import { fakeAgent } from "../fake_agent.mjs";
import {
  bubbles,
  EN,
  gate,
  isIdle,
  open,
  reply,
  seedHistory,
  textOf,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

// Where a bubble sits in the list's box, by layout (a bubble rising into view is drawn a few
// pixels low for a moment), and how the list is scrolled.
const geometry = (b, text) =>
  b.execute((text) => {
    const list = document.querySelector(".messages");
    const bubble = [...list.querySelectorAll(".msg")].find(
      (m) => m.querySelector(".msg-text")?.textContent === text,
    );
    const top = bubble ? bubble.offsetTop - list.offsetTop - list.scrollTop : null;
    return {
      top,
      bottom: bubble ? top + bubble.offsetHeight : null,
      height: list.clientHeight,
      scrollTop: list.scrollTop,
      fromBottom: list.scrollHeight - list.scrollTop - list.clientHeight,
    };
  }, text);

// The child's scroll to the top of the list; answers where `text` was right after it.
const scrollToTop = (b, text) =>
  b.execute((text) => {
    const list = document.querySelector(".messages");
    list.scrollTop = 0;
    const bubble = [...list.querySelectorAll(".msg")].find(
      (m) => m.querySelector(".msg-text")?.textContent === text,
    );
    return bubble.offsetTop - list.offsetTop - list.scrollTop;
  }, text);

// True when the list has not moved over a few frames (no smooth scroll under way).
const atRest = (b) =>
  b.executeAsync((done) => {
    const list = document.querySelector(".messages");
    const first = list.scrollTop;
    let frames = 0;
    const tick = () =>
      ++frames < 5 ? requestAnimationFrame(tick) : done(Math.abs(list.scrollTop - first) < 1);
    requestAnimationFrame(tick);
  });

const seed = (n) => `seed ${n}\n·\n·\n·`;

export default async function (h) {
  await seedHistory(h, 45, Math.floor(Date.now() / 1000) - 100000, 4);
  const runs = [reply("One more."), [gate(h, "late"), ...reply("The late reply.")]];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, runs)) } });

  const newest = Array.from({ length: 20 }, (_, i) => ["user", seed(26 + i)]).map(([, t], i) => [
    (26 + i) % 2 ? "user" : "assistant",
    t,
  ]);
  await waitForValue(h, () => bubbles(b), newest, 20000, "the newest twenty");
  h.assertEqual(await textOf(b, ".history-loader"), EN.scrollForMore, "the scroll line");
  await h.waitFor(
    async () => {
      const g = await geometry(b, seed(45));
      return g.scrollTop > 0 && g.bottom <= g.height + 1 && g.top >= 0;
    },
    10000,
    "the newest message in view",
  );

  await typeAndSend(b, ["Tell me more"]);
  const sent = [
    ["user", "Tell me more"],
    ["assistant", "One more."],
  ];
  await waitForValue(h, () => bubbles(b), [...newest, ...sent], 30000, "the send and its reply");
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  await h.waitFor(() => atRest(b), 30000, "the list at rest after the reply");

  // The store now holds this window's two rows in front of the first page: the next page
  // repeats two rows the list shows, and they are left out.
  const before = await scrollToTop(b, seed(26));
  const older = Array.from({ length: 18 }, (_, i) => [
    (8 + i) % 2 ? "user" : "assistant",
    seed(8 + i),
  ]);
  await waitForValue(
    h,
    async () => (await bubbles(b)).slice(0, 18),
    older,
    20000,
    "eighteen older",
  );
  h.assertEqual((await bubbles(b)).length, 40, "eighteen more, no repeats");
  const after = await geometry(b, seed(26));
  h.assert(
    Math.abs(after.top - before) <= 1,
    `the message read stays in place: ${before} then ${after.top}`,
  );

  await scrollToTop(b, seed(8));
  await h.waitFor(
    async () => (await textOf(b, ".history-all-loaded")) === EN.allLoaded,
    20000,
    "the start of the story",
  );
  const all = await bubbles(b);
  h.assertEqual(all.length, 47, "every message once");
  h.assertEqual(new Set(all.map(([, t]) => t)).size, 47, "none twice");
  h.assertEqual(
    all.slice(0, 7).map(([, t]) => t),
    [1, 2, 3, 4, 5, 6, 7].map(seed),
    "the oldest seven",
  );
  h.assert(!(await b.$(".history-loader").isExisting()), "no scroll line at the start");

  // Reading 300 px above the bottom while a turn runs: its reply does not move the view.
  await typeAndSend(b, ["And then?"]);
  await h.waitFor(
    async () => (await geometry(b, "And then?")).fromBottom < 2 && (await atRest(b)),
    30000,
    "the send to scroll to the bottom",
  );
  const reading = await b.execute(() => {
    const list = document.querySelector(".messages");
    list.scrollTop -= 300;
    return list.scrollTop;
  });
  await h.waitFor(() => atRest(b), 30000, "the list at rest after the child's scroll");
  h.assertEqual((await geometry(b, "And then?")).scrollTop, reading, "the child's scroll holds");
  await open(h, "late");
  await h.waitFor(
    async () => (await bubbles(b)).at(-1)?.[1] === "The late reply.",
    30000,
    "the late reply",
  );
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  h.assertEqual(
    (await geometry(b, "And then?")).scrollTop,
    reading,
    "the view stays where the child reads",
  );
}
