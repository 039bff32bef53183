// Invocations whose arguments the native side cannot read: a lone surrogate (the JSON reader
// refuses it) and nesting past the reader's bound, 1,000 levels or 100,000 (so deep that the web
// view would drop the message unanswered). Each gets an error answer (not the bridge's silence)
// and the command does not run.
import { readFile } from "node:fs/promises";

export default async function (h) {
  const b = await h.launch();
  const rows = [
    { name: "lone surrogate", kind: "surrogate" },
    { name: "1,000 levels", kind: "deep", depth: 1000 },
    { name: "100,000 levels", kind: "deep", depth: 100000 },
  ];
  for (const row of rows) {
    const r = await b.execute((row) => {
      let args;
      if (row.kind === "surrogate") {
        args = { text: "lone \ud800 surrogate" };
      } else {
        let deep = [];
        for (let i = 1; i < row.depth; ++i) deep = [deep];
        args = { text: "deep surrogate", deep };
      }
      return window.__PEBBLIX__.invoke("remember", args).then(
        (value) => ({ ok: true, value }),
        (reason) => ({ ok: false, reason: JSON.stringify(reason) }),
      );
    }, row);
    h.assertEqual(r.ok, false, `${row.name}: an error answer`);
    const reason = JSON.parse(r.reason);
    h.assert(
      reason && typeof reason.DbOp === "string" && reason.DbOp.startsWith("invalid JSON text: "),
      `${row.name}: a DbOp error: ${r.reason}`,
    );
  }
  let memory = "";
  try {
    memory = await readFile(h.file(".pebblix", "memory.md"), "utf8");
  } catch {
    /* none */
  }
  h.assert(!memory.includes("surrogate"), "no command ran");
  const fine = await h.invoke("load_works");
  h.assert(fine.ok, "the bridge still answers");
}
