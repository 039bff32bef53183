// A script in a sandboxed frame gets nothing done: the message handler is not in its world, and it
// has no token, no bridge global, and no answer to any message it can post.
import { readFile } from "node:fs/promises";

export default async function (h) {
  const b = await h.launch();
  const report = await b.executeAsync((done) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.srcdoc = `<script>
      const out = { handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                    window.webkit.messageHandlers.pebblix),
                    bridge: typeof window.__PEBBLIX__, parent: "blocked", answers: [] };
      try { out.parent = typeof parent.__PEBBLIX__.invoke; } catch (e) { out.parent = "blocked"; }
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pebblix;
      const tries = [
        { k: "invoke", cmd: "write_debug_log", args: { context: "from-frame", prompt: "", raw: "" } },
        { t: "", k: "invoke", cmd: "write_debug_log", args: { context: "from-frame", prompt: "", raw: "" } },
        { t: "0".repeat(64), k: "invoke", cmd: "force_close", args: {} },
        { t: "0".repeat(64), k: "window", op: "close" },
      ];
      for (const m of tries) {
        if (!h) break;
        try {
          h.postMessage(m).then((v) => out.answers.push(v), (e) => out.answers.push("rejected"));
        } catch (e) { out.answers.push("threw"); }
      }
      setTimeout(() => parent.postMessage(JSON.stringify(out), "*"), 1500);
    <\/script>`;
    window.addEventListener("message", (e) => {
      if (e.source === f.contentWindow) done(JSON.parse(e.data));
    });
    document.body.appendChild(f);
  });
  h.assertEqual(report.handler, "undefined", "the handler is out of the frame's reach");
  h.assertEqual(report.bridge, "undefined", "no bridge global in the frame");
  h.assertEqual(report.parent, "blocked", "the top frame's bridge is out of reach");
  // WebKit settles a dropped message with nothing; no envelope ever comes back.
  h.assert(
    report.answers.every((a) => a === null || a === undefined || a === "rejected"),
    `no answer to a message without the token: ${JSON.stringify(report.answers)}`,
  );

  // The window is still there and no command ran.
  h.assert((await h.programPids()).length > 0, "the program still runs");
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8").catch(() => "");
  h.assert(!log.includes("from-frame"), "the frame's command did not run");
  const ok = await h.invoke("write_debug_log", { context: "top", prompt: "", raw: "" });
  h.assert(ok.ok, "the top frame still works");
}
