// The gallery with the keyboard alone: opening it puts the focus on its first card, Tab and
// Shift+Tab go round its own controls (never to the welcome under it) with a visible focus ring,
// Escape in the delete and the clear-all confirmations closes only the confirmation (the delete's
// gives the keyboard back to its ×, as Keep does), and Escape then closes the gallery and gives
// the focus back to the gallery button.
import { launchWithTwoWorks, workFolders } from "../cards.mjs";

export default async function (h) {
  const b = await launchWithTwoWorks(h);
  const focus = () =>
    b.execute(() => {
      const el = document.activeElement;
      return {
        inGallery: !!el?.closest(".gallery-modal"),
        cls: el?.className ?? "",
        ring: el && el !== document.body ? getComputedStyle(el).outlineStyle : "none",
        shown: !!el && el !== document.body && el.getClientRects().length > 0,
      };
    });

  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(async () => (await focus()).inGallery, 5000, "the focus in the gallery");
  h.assert((await focus()).cls.startsWith("gallery-card"), "the first card has the focus");

  for (const keys of [["Tab"], ["Shift", "Tab"]]) {
    for (let i = 0; i < 9; i++) {
      await b.keys(keys);
      if (keys.length > 1) await b.keys("Shift");
      const at = await focus();
      h.assert(at.inGallery, `${keys.join("+")} ${i + 1} stays in the gallery (${at.cls})`);
      h.assert(at.ring !== "none", `a focus ring on ${at.cls}`);
    }
  }

  const escapeKeepsGallery = async (what) => {
    await h.waitFor(() => b.$(".confirm-modal").isExisting(), 5000, `the ${what} confirmation`);
    await b.keys("Escape");
    await h.waitFor(
      async () => !(await b.$(".confirm-modal").isExisting()),
      5000,
      `the ${what} confirmation to close`,
    );
    h.assert(await b.$(".gallery-overlay").isExisting(), `the gallery stays after the ${what}`);
    h.assertEqual(await workFolders(h), ["alpha", "beta"], `nothing deleted by the ${what}`);
  };

  // From a card, Tab goes to its delete button, and Enter presses it. Its confirmation closed
  // with Escape, or with Enter on Keep, gives the keyboard back to that ×, shown, with the
  // pointer away from every card (a card shows its × under the pointer too).
  await (await b.$(".gallery-title")).moveTo();
  await b.execute(() => document.querySelector(".gallery-card").focus());
  await b.keys("Tab");
  h.assert((await focus()).cls.includes("gallery-card-delete"), "Tab reaches a card's delete");
  const backOnTheX = async (what) => {
    const at = await focus();
    h.assert(
      at.cls.includes("gallery-card-delete"),
      `${what}: the focus is back on the × (${at.cls})`,
    );
    h.assert(at.ring !== "none", `${what}: the × shows its focus ring`);
    h.assert(at.shown, `${what}: the × is shown`);
  };
  await b.keys("Enter");
  await escapeKeepsGallery("delete");
  await backOnTheX("Escape");
  await b.keys("Enter");
  await h.waitFor(() => b.$(".confirm-modal").isExisting(), 5000, "the delete confirmation again");
  await b.keys("Tab");
  h.assertEqual((await focus()).cls, "confirm-cancel", "Tab goes to Keep");
  await b.keys("Enter");
  await h.waitFor(async () => !(await b.$(".confirm-modal").isExisting()), 5000, "Keep to close");
  h.assertEqual(await workFolders(h), ["alpha", "beta"], "nothing deleted by Keep");
  await backOnTheX("Keep");

  await b.execute(() => document.querySelector(".gallery-clear-all").focus());
  await b.keys("Enter");
  await escapeKeepsGallery("clear-all");

  await b.keys("Escape");
  await h.waitFor(
    async () => !(await b.$(".gallery-overlay").isExisting()),
    5000,
    "the gallery to close",
  );
  h.assertEqual(
    (await focus()).cls,
    "gallery-btn stage-gallery-btn",
    "the focus back on the gallery button",
  );
}
