// Memory Flip played with the keyboard alone: Tab reaches the cards inside the work frame, each
// shows a focus ring, Tab and Shift+Tab move between them, and Enter or Space turns one; one
// miss and eight pairs win the game in nine moves. The names are read from the engine's own
// accessibility tree, as a screen reader gets them: a card face down is its place alone, a card
// face up or matched tells its face. The whole game is in view, with nothing to scroll, in the
// window's default size, at 1200×760 and at the smallest size: "Play again" lies inside the stage.
import { openCard } from "../cards.mjs";

/** Where "Play again" lies against the stage, in the app page's coordinates; the driver is in
 * the game's frame, and stays there. */
async function againInStage(b) {
  const inFrame = await b.execute(() => {
    const r = document.getElementById("again").getBoundingClientRect();
    return {
      top: r.top,
      bottom: r.bottom,
      left: r.left,
      right: r.right,
      height: innerHeight,
      scrolls: document.scrollingElement.scrollHeight > innerHeight,
    };
  });
  await b.switchFrame(null);
  const outer = await b.execute(() => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return { stage: rect("main.stage"), frame: rect(".stage-frame") };
  });
  await b.switchFrame(await b.$(".stage-frame"));
  const { stage, frame } = outer;
  const top = frame.top + inFrame.top;
  const bottom = frame.top + inFrame.bottom;
  const left = frame.left + inFrame.left;
  const right = frame.left + inFrame.right;
  return {
    inside:
      inFrame.top >= 0 &&
      inFrame.bottom <= inFrame.height &&
      top >= stage.top &&
      bottom <= stage.bottom &&
      left >= stage.left &&
      right <= stage.right,
    scrolls: inFrame.scrolls,
    what: `button ${Math.round(top)}–${Math.round(bottom)}, stage ${Math.round(stage.top)}–${Math.round(stage.bottom)}, frame ${Math.round(inFrame.height)} high`,
  };
}

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openCard(h, b, "memflip");
  await h.waitFor(async () => (await b.$$("#grid > .cell")).length === 16, 10000, "the cards");
  const size = await b.getWindowSize();
  for (const [width, height] of [
    [size.width, size.height],
    [1200, 760],
    [960, 600],
  ]) {
    await b.setWindowSize(width, height);
    await h.waitFor(
      async () => {
        const now = await b.getWindowSize();
        return now.width === width && now.height === height;
      },
      5000,
      `the window at ${width}×${height}`,
    );
    // The frame laid out at its new size.
    await b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const at = await againInStage(b);
    h.assert(at.inside, `"Play again" inside the stage at ${width}×${height}: ${at.what}`);
    h.assert(!at.scrolls, `nothing of the game to scroll at ${width}×${height}`);
  }
  const deck = await b.execute(() =>
    [...document.querySelectorAll("#grid > .cell")].map((c) => c.getAttribute("data-value")),
  );
  const kinds = await b.execute(() =>
    [...document.querySelectorAll("#grid > .cell")].map((c) => c.getAttribute("data-kind")),
  );
  const heard = async (i) => (await b.$$("#grid > .cell"))[i].getComputedLabel();
  const place = (i) => `Card ${i + 1}`;
  const face = (i) =>
    kinds[i] === "num"
      ? `${place(i)}: number ${deck[i]}`
      : `${place(i)}: ${deck[i]} ${deck[i] === "1" ? "dot" : "dots"}`;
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

  // A pair that does not match: both are heard by their faces, then by their places again.
  const one = deck.indexOf("1");
  const two = deck.indexOf("2");
  h.assertEqual(await heard(one), place(one), "a face-down card is heard by its place");
  await moveTo(one);
  await b.keys("Enter");
  await moveTo(two);
  // The pair turns back 750 ms after the second card: the page's timers wait while both labels
  // are read, which a loaded machine can take longer over.
  await b.execute(() => {
    const own = window.setTimeout;
    const held = [];
    window.setTimeout = (f, ...rest) => (held.push([f, rest]), 0);
    window.__letTimersGo = () => {
      window.setTimeout = own;
      for (const [f, rest] of held) own(f, ...rest);
    };
  });
  await b.keys("Enter");
  h.assertEqual(
    [await heard(one), await heard(two)],
    [face(one), face(two)],
    "two turned cards are heard by their faces",
  );
  await b.execute(() => window.__letTimersGo());
  await h.waitFor(
    async () => !(await isOn(one, "flip")) && !(await isOn(two, "flip")),
    5000,
    "the pair that does not match to turn back",
  );
  h.assertEqual(
    [await heard(one), await heard(two)],
    [place(one), place(two)],
    "cards turned back are heard by their places",
  );

  for (let v = 1; v <= 8; v++) {
    const [first, second] = deck.flatMap((d, i) => (d === String(v) ? [i] : []));
    await moveTo(first);
    await b.keys("Enter");
    h.assert(await isOn(first, "flip"), `Enter turns card ${first}`);
    await moveTo(second);
    await b.keys(" ");
    await h.waitFor(() => isOn(second, "done"), 5000, `the pair of ${v} done (Space)`);
    h.assertEqual(
      [await heard(first), await heard(second)],
      [face(first), face(second)],
      `the matched pair of ${v} is heard by its faces`,
    );
  }
  h.assertEqual(await b.$("#stat-moves").getText(), "9", "nine moves");
  await h.waitFor(
    async () => (await b.$("#msg").getText()) === "🏆 New best!",
    5000,
    "the win message",
  );
}
