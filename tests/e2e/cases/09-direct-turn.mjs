// A direct turn through the bridge against the scripted relay: ask_progress arrives in order
// without any directive, the pieces join to the visible reply, the page carries its shim, and
// both messages are in the history after a restart.
import { fakeRelay } from "../fake_relay.mjs";

const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

export default async function (h) {
  const visible =
    "\n<!DOCTYPE html><html><head><title>恐龙</title></head><body>恐龙🦖跑</body></html>";
  const script = {
    replies: [
      {
        steps: [
          sse("[REMEMBER]孩子喜欢恐龙[/REM"),
          { pause_ms: 50 },
          sse("EMBER]\n<!DOCTYPE html><html><head><title>恐龙</title>"),
          { pause_ms: 50 },
          sse("</head><body>恐龙🦖"),
          sse("跑</body></html>"),
          `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 } })}\n\n`,
          "data: [DONE]\n\n",
        ],
      },
    ],
  };
  const relay = await fakeRelay(h, script);

  await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });
  await h.collect("ask_progress");
  const r = await h.invoke("ask_pebblix", { prompt: "做个恐龙游戏", userText: "恐龙" });
  h.assert(r.ok, `ask_pebblix answered ${JSON.stringify(r)}`);
  h.assert(r.value.html.includes("<!-- pebblix-kv-shim -->"), "the page carries the shim");
  h.assert(r.value.html.includes("<body>恐龙🦖跑</body>"), "the page is the reply's document");
  const { prompt, completion, total } = r.value.tokens;
  h.assertEqual([prompt, completion, total], [3, 4, 7], "the tokens");
  h.assertEqual(r.value.history_count, 2, "the history count");

  await h.waitFor(async () => (await h.collected("ask_progress")).length >= 2, 5000, "the pieces");
  const pieces = await h.collected("ask_progress");
  let shown = "";
  for (const p of pieces) {
    h.assert(!p.delta.includes("REMEMBER"), `no directive on screen: ${JSON.stringify(p.delta)}`);
    shown += p.delta;
    h.assertEqual(p.char_count, [...shown].length, "char_count counts the characters so far");
  }
  h.assertEqual(shown, visible, "the pieces join to the visible reply");

  const sent = await relay.requests();
  h.assertEqual(sent.length, 1, "one request");
  const body = JSON.parse(sent[0].body);
  h.assertEqual(
    body.messages.at(-1),
    { role: "user", content: "做个恐龙游戏" },
    "the model gets the prompt",
  );
  h.assertEqual(body.stream, true, "a streamed request");

  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(10000);
  await h.endSession();
  await h.launch();
  const page = await h.invoke("load_history_page", { offset: 0, limit: 10 });
  h.assert(page.ok, `load_history_page answered ${JSON.stringify(page)}`);
  h.assertEqual(
    page.value.map((t) => [t.role, t.content]),
    [
      ["user", "恐龙"],
      ["assistant", visible],
    ],
    "both messages after a restart",
  );
}
