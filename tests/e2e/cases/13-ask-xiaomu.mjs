// ask_xiaomu through the bridge with the fake agent as the coding agent: the page receives every
// agent event unchanged and in order (a line nested too deep is dropped, and the program lives),
// one work_streaming for the written page, and the answer's project_url opens through the asset
// scheme with the shim in it.
import { fakeAgent } from "../fake_agent.mjs";

export default async function (h) {
  const events = [
    { type: "content", content: "好了, 测验做好了", zeta: 1, alpha: [1, "x", null] },
    { type: "tool_use", id: "t1", name: "write_file", input: { path: "20250301_e2e/index.html" } },
    { type: "tool_result", id: "t1", status: "success" },
    {
      type: "metadata",
      meta: { input_tokens: 3, output_tokens: 9, status: "completed", session_id: "s-e2e" },
    },
    { type: "done" },
  ];
  const page =
    "<!doctype html><html><head><title>测验</title></head><body><h1>小测验</h1>" +
    "<button>开始</button></body></html>";
  const steps = [
    { out: "starting up..." }, // not JSON: not forwarded
    // Nested 200,000 deep: a line that does not parse, so neither forwarded nor fatal.
    { out: `{"type":"content","content":"x","deep":${"[".repeat(200000)}${"]".repeat(200000)}}` },
    // The tool writes the page between the call's announcement and its result, as a real one does.
    ...events.flatMap((e) => [
      ...(e.type === "tool_result"
        ? [{ sleep_ms: 300 }, { write: "20250301_e2e/index.html", text: page }]
        : []),
      { out: JSON.stringify(e) },
    ]),
  ];
  const b = await h.launch({ env: await fakeAgent(h, [steps]) });
  await h.collect("dw_event");
  await h.collect("work_streaming");

  const r = await h.invoke("ask_xiaomu", { prompt: "做一个测验", locale: "zh-CN", history: [] });
  h.assert(r.ok, `ask_xiaomu answers: ${JSON.stringify(r)}`);
  const index = h.file("Pebblix", "20250301_e2e", "index.html");
  h.assertEqual(r.value.project_url, index, "project_url");
  h.assertEqual(r.value.agent_result.output, "好了, 测验做好了", "the reply");
  h.assertEqual(r.value.agent_result.session_id, "s-e2e", "the agent conversation");

  // Written inside the page: the driver's own result encoding does not keep member order.
  const got = await b.execute(() =>
    (window.__e2eCollected?.dw_event ?? []).map((e) => JSON.stringify(e)),
  );
  h.assertEqual(
    got,
    events.map((e) => JSON.stringify(e)),
    "dw_event payloads, in order and unchanged",
  );
  h.assertEqual(await h.collected("work_streaming"), [{ abs_path: index }], "one work_streaming");

  // The frame goes only to the work the app page says it shows.
  const shown = await h.invoke("set_shown_work", { folder: h.file("Pebblix", "20250301_e2e") });
  h.assert(shown.ok, `the work shown: ${JSON.stringify(shown.reason)}`);
  const loaded = await b.executeAsync((url, done) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.src = window.__PEBBLIX__.convertFileSrc(url);
    const timer = setTimeout(() => done("no message"), 5000);
    window.addEventListener("message", (e) => {
      if (e.source === f.contentWindow && e.data?.type === "pebblix_iframe") {
        clearTimeout(timer);
        done(e.data.kind);
      }
    });
    document.body.appendChild(f);
  }, r.value.project_url);
  h.assertEqual(loaded, "loaded", "the page runs from the asset scheme with its shim");
}
