// A lone surrogate in an invocation's arguments: the native JSON reader cannot read the message,
// yet the page gets an error answer (not the bridge's silence) and the command does not run.
import { readFile } from "node:fs/promises";

export default async function (h) {
  const b = await h.launch();
  const r = await b.execute(() =>
    window.__PEBBLIX__.invoke("remember", { text: "lone \ud800 surrogate" }).then(
      (value) => ({ ok: true, value }),
      (reason) => ({ ok: false, reason: JSON.stringify(reason) }),
    ),
  );
  h.assertEqual(r.ok, false, "an error answer");
  const reason = JSON.parse(r.reason);
  h.assert(
    reason && typeof reason.DbOp === "string" && reason.DbOp.startsWith("invalid JSON text: "),
    `a DbOp error: ${r.reason}`,
  );
  let memory = "";
  try {
    memory = await readFile(h.file(".pebblix", "memory.md"), "utf8");
  } catch {
    /* none */
  }
  h.assert(!memory.includes("surrogate"), "the command did not run");
  const fine = await h.invoke("load_works");
  h.assert(fine.ok, "the bridge still answers");
}
