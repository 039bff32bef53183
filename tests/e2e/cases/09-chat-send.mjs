// The chat pane over the real bridge: an empty history shows the greeting; a send shows the
// child's bubble and the busy state at once, and a failed turn ends in an error card, the input
// free again and an entry in debug.log (the agent here is /bin/false).
import { readFile } from "node:fs/promises";

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(
    async () => (await b.$(".messages .msg-assistant")).isExisting(),
    10000,
    "the greeting",
  );
  h.assertEqual(await b.$$(".history-loader, .history-all-loaded").length, 0, "no paging line");

  const input = await b.$(".chat textarea");
  await input.click();
  await b.keys(["h", "i"]);
  await b.keys(["Shift", "Enter"]);
  await b.keys("Shift");
  await b.keys(["t", "h", "e", "r", "e"]);
  await b.keys("Enter");
  await h.waitFor(
    async () => (await b.$(".msg-user .msg-text")).isExisting(),
    5000,
    "the child's bubble",
  );
  // Read as text: the bubble may still be rising into view.
  const bubble = await b.execute(() => document.querySelector(".msg-user .msg-text").textContent);
  h.assertEqual(bubble, "hi\nthere", "the bubble keeps the line break");

  await h.waitFor(async () => (await b.$(".error-card")).isExisting(), 30000, "the error card");
  h.assert(await input.isEnabled(), "the input is free again");
  h.assertEqual(await input.getValue(), "", "the input was emptied by the send");
  h.assert(await b.$(".error-retry").isExisting(), "a retry for the failed send");
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8");
  h.assert(
    log.includes("context: ask_xiaomu") && log.includes("prompt: hi\nthere"),
    `the failure is in debug.log: ${log.slice(-400)}`,
  );

  await b.$(".error-dismiss").click();
  await h.waitFor(async () => !(await b.$(".error-card").isExisting()), 5000, "the card to go");
}
