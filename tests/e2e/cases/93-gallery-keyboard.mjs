// The gallery with the keyboard alone: opening it puts the focus on its first card, Tab and
// Shift+Tab go round its own controls (never to the welcome under it) with a visible focus ring,
// Escape in the delete and the clear-all confirmations closes only the confirmation, and Escape
// then closes the gallery and gives the focus back to the gallery button.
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

  // From a card, Tab goes to its delete button, and Enter presses it.
  await b.execute(() => document.querySelector(".gallery-card").focus());
  await b.keys("Tab");
  h.assert((await focus()).cls.includes("gallery-card-delete"), "Tab reaches a card's delete");
  await b.keys("Enter");
  await escapeKeepsGallery("delete");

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
