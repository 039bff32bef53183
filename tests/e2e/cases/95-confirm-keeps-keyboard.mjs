// The gallery's delete confirmation, opened by a real click, keeps the keyboard: its red button
// takes the focus with a ring, Tab and Shift+Tab go round its own two buttons only (never out to
// the title bar behind it), and Enter or Space after a Tab press the cancel button: the work is
// still there, and the keyboard is back on its card. A card's × and ✎ show while the card holds
// the focus, and the focus ring is not the gallery's mark of the work on the stage.
import { launchWithTwoWorks, workFolders } from "../cards.mjs";

export default async function (h) {
  const b = await launchWithTwoWorks(h);
  const focus = () =>
    b.execute(() => {
      const el = document.activeElement;
      const style = el && el !== document.body ? getComputedStyle(el) : null;
      return {
        inDialog: !!el?.closest(".confirm-modal"),
        inCard: !!el?.closest(".gallery-card"),
        cls: el?.className ?? "",
        ring: style ? `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}` : "none",
      };
    });

  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(async () => (await focus()).cls.startsWith("gallery-card"), 5000, "card focus");
  const first = await focus();
  h.assert(
    !first.ring.startsWith("none"),
    `the first card shows its ring after a click: ${first.ring}`,
  );

  // The card holds the focus with the pointer elsewhere: its buttons show.
  const buttons = () =>
    b.execute(() =>
      [
        ...document.activeElement.querySelectorAll(".gallery-card-delete, .gallery-card-rename"),
      ].map((el) => getComputedStyle(el).display),
    );
  await (await b.$(".gallery-title")).moveTo();
  h.assertEqual(await buttons(), ["block", "block"], "× and ✎ show on the focused card");

  // The ring and the mark of the work on the stage differ.
  const mark = await b.execute(() => {
    const card = document.querySelector(".gallery-card");
    card.classList.add("is-active");
    const s = getComputedStyle(card);
    const mark = { border: s.borderTopColor, outline: s.outlineColor };
    card.classList.remove("is-active");
    return mark;
  });
  h.assert(!first.ring.includes(mark.border), `ring ${first.ring} is not the mark ${mark.border}`);

  const openConfirmation = async () => {
    await (await b.$$(".gallery-card"))[0].moveTo();
    await (await b.$(".gallery-card .gallery-card-delete")).click();
    await h.waitFor(() => b.$(".confirm-modal").isExisting(), 5000, "the delete confirmation");
    await h.waitFor(async () => (await focus()).inDialog, 5000, "the focus in the dialog");
    const at = await focus();
    h.assertEqual(at.cls, "confirm-ok is-danger", "the red button has the focus");
    h.assert(!at.ring.startsWith("none"), `the red button shows its ring: ${at.ring}`);
  };
  const closedKeepingBoth = async (what) => {
    await h.waitFor(
      async () => !(await b.$(".confirm-modal").isExisting()),
      5000,
      `${what} closes`,
    );
    h.assertEqual(await workFolders(h), ["alpha", "beta"], `${what}: the work is still there`);
    h.assert(await b.$(".gallery-overlay").isExisting(), `${what}: the gallery stays`);
    const back = await focus();
    h.assert(
      back.inCard && !back.ring.startsWith("none"),
      `${what}: the focus is back on the card`,
    );
  };

  // Tab, then Enter: the cancel button.
  await openConfirmation();
  await b.keys("Tab");
  h.assertEqual((await focus()).cls, "confirm-cancel", "Tab goes to the cancel button");
  h.assert(!(await focus()).ring.startsWith("none"), "the cancel button shows its ring");
  await b.keys("Enter");
  await closedKeepingBoth("Tab, Enter");

  // Tab, then Space (a button acts when Space is let go).
  await openConfirmation();
  await b.keys("Tab");
  await b.keys(" ");
  await closedKeepingBoth("Tab, Space");

  // However many times, Tab and Shift+Tab stay on the dialog's two buttons.
  await openConfirmation();
  const seen = [];
  for (const keys of [["Tab"], ["Shift", "Tab"]]) {
    for (let i = 0; i < 5; i++) {
      await b.keys(keys);
      if (keys.length > 1) await b.keys("Shift");
      const at = await focus();
      h.assert(at.inDialog, `${keys.join("+")} ${i + 1} stays in the dialog (${at.cls})`);
      seen.push(at.cls);
    }
  }
  h.assertEqual(new Set(seen).size, 2, "both buttons are reached");
  await b.keys("Escape");
  await closedKeepingBoth("Escape");
  await h.endSession();
}
