// Commands answer through the bridge: a value, an error value, and the shell's own answer for an
// unknown name; replies keep the member order the back end wrote.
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

  // Nested members in the order written: read inside the page, as the driver's own result
  // encoding keeps no order.
  const made = await h.invoke("create_instant_project", {
    name: "order",
    html: "<!DOCTYPE html><html><head></head><body><p>listed</p></body></html>",
  });
  h.assert(made.ok, `create_instant_project ${JSON.stringify(made)}`);
  const keys = await h.browser.executeAsync((done) => {
    window.__PEBBLIX__.invoke("load_works", {}).then(
      (list) => done(list.map((w) => Object.keys(w).join(","))),
      (e) => done(`rejected: ${JSON.stringify(e)}`),
    );
  });
  h.assertEqual(keys, ["id,title,created_at,html,path,pinned"], "load_works member order");
}
