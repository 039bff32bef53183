// Memory Flip played with the keyboard alone: Tab reaches the cards inside the work frame, each
// shows a focus ring, Tab and Shift+Tab move between them, and Enter or Space turns one; eight
// pairs in eight moves win the game.
import { openCard } from "../cards.mjs";

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openCard(h, b, "memflip");
  await h.waitFor(async () => (await b.$$("#grid > .cell")).length === 16, 10000, "the cards");
  const deck = await b.execute(() =>
    [...document.querySelectorAll("#grid > .cell")].map((c) => c.getAttribute("data-value")),
  );
  const at = () =>
    b.execute(() => {
      const el = document.activeElement;
      const cells = [...document.querySelectorAll("#grid > .cell")];
      return {
        index: document.hasFocus() ? cells.indexOf(el) : -1,
        ring: el && cells.includes(el) ? getComputedStyle(el).outlineStyle : "none",
      };
    });

  // From wherever the click left it, Tab comes to the first card.
  let presses = 0;
  while ((await at()).index !== 0) {
    h.assert(++presses <= 40, "Tab reaches the first card");
    await b.keys("Tab");
  }
  h.assert((await at()).ring !== "none", "the focused card shows a focus ring");

  const moveTo = async (target) => {
    let now = (await at()).index;
    while (now !== target) {
      if (now < target) await b.keys("Tab");
      else {
        await b.keys(["Shift", "Tab"]);
        await b.keys("Shift");
      }
      const next = (await at()).index;
      h.assertEqual(next, now + (now < target ? 1 : -1), "one card on per key");
      now = next;
    }
  };
  const isOn = (i, cls) =>
    b.execute(
      (i, cls) => document.querySelectorAll("#grid > .cell")[i].classList.contains(cls),
      i,
      cls,
    );

  for (let v = 1; v <= 8; v++) {
    const [first, second] = deck.flatMap((d, i) => (d === String(v) ? [i] : []));
    await moveTo(first);
    await b.keys("Enter");
    h.assert(await isOn(first, "flip"), `Enter turns card ${first}`);
    await moveTo(second);
    await b.keys(" ");
    await h.waitFor(() => isOn(second, "done"), 5000, `the pair of ${v} done (Space)`);
  }
  h.assertEqual(await b.$("#stat-moves").getText(), "8", "eight moves");
  await h.waitFor(
    async () => (await b.$("#msg").getText()) === "🏆 New best!",
    5000,
    "the win message",
  );
}
