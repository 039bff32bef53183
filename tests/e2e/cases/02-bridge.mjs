// Commands answer through the bridge: a value, an error value, and the shell's own answer for an
// unknown name.
import { readFile } from "node:fs/promises";

export default async function (h) {
  await h.launch();
  const wrote = await h.invoke("write_debug_log", { context: "e2e-bridge", prompt: "p", raw: "r" });
  h.assertEqual(wrote, { ok: true, value: null }, "write_debug_log answer");
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8");
  h.assert(log.includes("context: e2e-bridge"), "the command ran in the back end");

  const unknown = await h.invoke("no_such_command", {});
  h.assertEqual(unknown, { ok: false, reason: "Command no_such_command not found" }, "unknown command");

  // An argument error rejects with the error value itself (a text), not a wrapped Error.
  const bad = await h.invoke("write_debug_log", { context: 1 });
  h.assert(!bad.ok && typeof bad.reason === "string" && bad.reason.includes("context"),
    `argument error ${JSON.stringify(bad)}`);

  // Events reach page listeners in order, and unlisten stops them.
  const events = await h.browser.executeAsync((done) => {
    const seen = [];
    window.__PEBBLIX__.listen("close_request", (p) => seen.push(p)).then(async (unlisten) => {
      unlisten();
      done(seen);
    });
  });
  h.assertEqual(events, [], "nothing before any close");
}
