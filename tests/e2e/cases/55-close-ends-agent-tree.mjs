// The window closing while the agent hangs with helpers (one in its group, one in a session of
// its own holding the output, one orphaned): by the close button and its question, and by
// force_close alone (no cancel first). Either way every process of the turn is gone and reaped
// within 2 s of the program's end.
import { allReapedSoon, turnWithHelpers } from "../agent_tree.mjs";
import { EN, textOf } from "../chat.mjs";

export default async function (h) {
  {
    const { b, pids } = await turnWithHelpers(h, { ui: true });
    await b.$(".tb-btn-close").click();
    await h.waitFor(async () => (await b.$(".confirm-title")).isExisting(), 10000, "the question");
    h.assertEqual(await textOf(b, ".confirm-title"), EN.closeConfirmTitle, "the question's title");
    // The program may end before the click is answered.
    await b
      .$(".confirm-ok")
      .click()
      .catch(() => {});
    await h.waitForExit(20000);
    await allReapedSoon(h, pids, "the close button");
    await h.endSession();
  }
  {
    const { b, pids } = await turnWithHelpers(h);
    // As above: the window may be gone before the driver hears back.
    await b.execute(() => void window.__PEBBLIX__.invoke("force_close")).catch(() => {});
    await h.waitForExit(20000);
    await allReapedSoon(h, pids, "force_close");
    await h.endSession();
  }
}
