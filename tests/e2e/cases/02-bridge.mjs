// Commands answer through the bridge: a value, an error value, and the shell's own answer for an
// unknown name; replies keep the member order the back end wrote; events reach the page's
// listeners in the order sent, before the answer of the command that sent them, and unlisten
// stops them.
import { readFile } from "node:fs/promises";
import { fakeAgent } from "../fake_agent.mjs";

export default async function (h) {
  // The fake agent's lines come back as dw_event, one each, in the order printed (content pieces
  // between other events, which keeps them apart: neighbouring pieces may be joined).
  const sent = Array.from({ length: 60 }, (_, n) =>
    n % 2 ? { type: "ping", n } : { type: "content", content: `piece ${n}`, n },
  );
  const steps = [
    {
      write: "20250301_bridge/index.html",
      text: "<!doctype html><html><head></head><body>b</body></html>",
    },
    ...sent.map((e) => ({ out: JSON.stringify(e) })),
    { out: JSON.stringify({ type: "done" }) },
  ];
  await h.launch({ env: await fakeAgent(h, [steps]) });
  const wrote = await h.invoke("write_debug_log", { context: "e2e-bridge", prompt: "p", raw: "r" });
  h.assertEqual(wrote, { ok: true, value: null }, "write_debug_log answer");
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8");
  h.assert(log.includes("context: e2e-bridge"), "the command ran in the back end");

  const unknown = await h.invoke("no_such_command", {});
  h.assertEqual(
    unknown,
    { ok: false, reason: "Command no_such_command not found" },
    "unknown command",
  );

  // An argument error rejects with the error value itself (a text), not a wrapped Error.
  const bad = await h.invoke("write_debug_log", { context: 1 });
  h.assert(
    !bad.ok && typeof bad.reason === "string" && bad.reason.includes("context"),
    `argument error ${JSON.stringify(bad)}`,
  );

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
  h.assertEqual(keys, ["id,title,created_at,html,path,pinned,stuck"], "load_works member order");

  const seen = await h.browser.executeAsync((done) => {
    const all = [];
    const firstThree = [];
    const p = window.__PEBBLIX__;
    let stopThree = () => {};
    Promise.all([
      p.listen("dw_event", (e) => all.push(JSON.stringify(e))),
      p.listen("dw_event", (e) => {
        firstThree.push(e.n);
        if (firstThree.length === 3) stopThree();
      }),
    ])
      .then(([, stop]) => {
        stopThree = stop;
        return p.invoke("ask_xiaomu", { prompt: "做一个页面", locale: "zh-CN", history: [] });
      })
      .then(
        () => done({ atAnswer: all.slice(), firstThree }),
        (e) => done({ rejected: e }),
      );
  });
  h.assert(!seen.rejected, `ask_xiaomu answers: ${JSON.stringify(seen)}`);
  h.assertEqual(
    seen.atAnswer,
    [...sent, { type: "done" }].map((e) => JSON.stringify(e)),
    "every event, in order, before the answer",
  );
  h.assertEqual(
    seen.firstThree,
    [0, 1, 2],
    "a listener stopped after its third event hears no more",
  );
}
