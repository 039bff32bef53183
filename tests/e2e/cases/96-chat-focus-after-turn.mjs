// In a 960×600 window, with real key events: a turn of a few seconds sent from the input gives
// the input its focus back when it ends, unless the child clicked elsewhere meanwhile; a failed
// turn's card is scrolled into view as a new message is, unless the child scrolled up to read.
import { fakeAgent } from "../fake_agent.mjs";
import { bubbles, gate, isIdle, open, reply, say, seedHistory, typeAndSend } from "../chat.mjs";

const tool = say({
  type: "tool_use",
  id: "l1",
  name: "list_dir",
  input: { path: "." },
});

export default async function (h) {
  // Earlier messages, so that the list overflows and can be scrolled up.
  await seedHistory(h, 12, Math.floor(Date.now() / 1000) - 10000, 2);
  const runs = [[{ sleep_ms: 3000 }, ...reply("Here is a long answer.")]];
  const b = await h.launch({
    env: { LANGUAGE: "en", ...(await fakeAgent(h, runs)) },
  });
  await b.setWindowSize(960, 600);
  await h.waitFor(async () => (await bubbles(b)).length === 12, 20000, "the history");
  const state = () =>
    b.execute(() => {
      const list = document.querySelector(".messages");
      const card = document.querySelector(".error-card");
      const box = list.getBoundingClientRect();
      const c = card?.getBoundingClientRect();
      return {
        active: document.activeElement === document.querySelector(".chat textarea"),
        body: document.activeElement === document.body,
        scrollTop: list.scrollTop,
        end: list.scrollHeight - list.clientHeight,
        cardSeen: !!c && c.bottom <= box.bottom + 1 && c.top >= box.top - 1,
      };
    });
  const idle = (what) => h.waitFor(() => isIdle(b), 30000, what);

  // 1. Sent with Enter: a turn of three seconds ends with the focus back in the input.
  await typeAndSend(b, ["Make me a maze with a very long wall"]);
  await h.waitFor(async () => !(await isIdle(b)), 10000, "the turn to start");
  await idle("the first turn to end");
  await h.waitFor(async () => (await state()).active, 5000, "the focus back in the input");

  // 2. A failed turn: the list scrolls down to the card, its buttons in view.
  await fakeAgent(h, [[tool, { sleep_ms: 1000 }, { err: "out of paper" }, { exit: 1 }]]);
  await typeAndSend(b, ["Now make it bigger please"]);
  await h.waitFor(() => b.$(".error-card").isExisting(), 30000, "the card");
  await idle("the failed turn to end");
  await h.waitFor(
    async () => {
      const s = await state();
      return s.cardSeen && s.scrollTop >= s.end - 1;
    },
    5000,
    "the card scrolled into view",
  );
  const failed = await state();
  h.assert(failed.end > 0, `the list overflows at 960×600 (${failed.end} px)`);
  h.assert(failed.active, "the input has its focus back after a failed turn too");

  // 3. Scrolled up to read while the turn runs: the card does not pull the list down.
  await fakeAgent(h, [[tool, gate(h, "fail"), { err: "out of paper" }, { exit: 1 }]]);
  await typeAndSend(b, ["Once more"]);
  await h.waitFor(async () => !(await isIdle(b)), 10000, "the third turn to start");
  await h.waitFor(
    async () => {
      const s = await state();
      return s.scrollTop >= s.end - 1;
    },
    5000,
    "the list at its end with the new message",
  );
  await b.execute(() => {
    document.querySelector(".messages").scrollTop = 60;
  });
  await h.waitFor(async () => (await state()).scrollTop === 60, 5000, "scrolled up");
  await open(h, "fail");
  await idle("the third turn to end");
  await h.waitFor(() => b.$(".error-card").isExisting(), 10000, "the third card");
  const read = await state();
  h.assert(
    !read.cardSeen && read.scrollTop < read.end - 100,
    `the list stays where the child reads: ${read.scrollTop} of ${read.end}`,
  );

  // 4. The child clicks elsewhere while the turn runs: the focus is not taken back.
  await fakeAgent(h, [[gate(h, "end"), ...reply("Done.")]]);
  await typeAndSend(b, ["And a last one"]);
  await h.waitFor(async () => !(await isIdle(b)), 10000, "the last turn to start");
  await (await b.$(".chat-title")).click();
  await open(h, "end");
  await idle("the last turn to end");
  const last = await state();
  h.assert(!last.active, "the input did not take the focus from the child");
  await h.endSession();
}
