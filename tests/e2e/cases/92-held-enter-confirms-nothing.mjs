// One Enter held down on a card's ×, through the X server as a child's keyboard sends it: the
// key's first press opens the delete confirmation, and its auto-repeat, however long it lasts,
// does not confirm it: the dialog stays open with the keyboard on its red button, and the work is
// still there. A fresh press of Enter then confirms, as a confirmation should.
import { execFileSync } from "node:child_process";
import { launchWithTwoWorks, workFolders } from "../cards.mjs";
import { visibleWindows } from "../desktop.mjs";

const xdotool = (h, ...args) => execFileSync("xdotool", args, { env: h.env, encoding: "utf8" });

export default async function (h) {
  const b = await launchWithTwoWorks(h);
  const [pid] = await h.programPids();
  const [win] = visibleWindows(h, pid);
  h.assert(win, "the program's window is on the display");
  const focused = () => b.execute(() => document.activeElement?.className ?? "");

  await (await b.$(".stage-gallery-btn")).click();
  await h.waitFor(async () => (await focused()).startsWith("gallery-card"), 5000, "card focus");
  await (await b.$(".gallery-title")).moveTo();
  await b.keys("Tab");
  h.assert((await focused()).includes("gallery-card-delete"), "Tab reaches the card's ×");
  const work = await b.execute(() => document.activeElement.closest(".gallery-card").title);

  // Every Enter that reaches the page, first presses and repeats apart, seen before the dialog
  // takes the key for itself.
  await b.execute(() => {
    window.__enters = { presses: 0, repeats: 0 };
    window.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "Enter") window.__enters[e.repeat ? "repeats" : "presses"]++;
      },
      true,
    );
  });
  const enters = () => b.execute(() => window.__enters);

  xdotool(h, "windowfocus", "--sync", win);
  xdotool(h, "keydown", "Return");
  try {
    await h.waitFor(
      async () => (await enters()).repeats >= 5,
      20000,
      "the held Enter to repeat in the page",
    );
  } finally {
    xdotool(h, "keyup", "Return");
  }
  h.assertEqual((await enters()).presses, 1, "one press of Enter, then only its repeats");
  h.assert(await b.$(".confirm-modal").isExisting(), "the held Enter left the dialog open");
  h.assertEqual(await focused(), "confirm-ok is-danger", "the keyboard is on the red button");
  h.assertEqual(await workFolders(h), ["alpha", "beta"], "the held Enter deleted nothing");

  xdotool(h, "key", "Return");
  await h.waitFor(
    async () => !(await b.$(".confirm-modal").isExisting()),
    10000,
    "a fresh Enter to confirm",
  );
  await h.waitFor(async () => (await workFolders(h)).length === 1, 10000, "the confirmed delete");
  h.assert(
    !(await workFolders(h)).includes(work),
    `the work of that card (${work}) is the one deleted: ${await workFolders(h)}`,
  );
  await h.endSession();
}
