// An agent that talks past the reply cap: the round is stopped there, the child sees the card of
// a round that ran out, the page answers meanwhile, and nothing of the turn is stored.
import {
  EN,
  bubbles,
  isIdle,
  launchChat,
  processGone,
  say,
  textOf,
  typeAndSend,
} from "../chat.mjs";
import { fakeAgentRuns } from "../fake_agent.mjs";

export default async function (h) {
  const line = JSON.stringify({ type: "content", content: "字".repeat(300) });
  const b = await launchChat(h, [
    [{ flood: 300 << 20, line }, say({ type: "done" }), { hang: true }],
  ]);
  await typeAndSend(b, ["Talk a lot"]);
  const r = await h.invoke("read_memory");
  h.assert(r.ok, `the page answers during the flood: ${JSON.stringify(r)}`);
  await h.waitFor(
    async () => (await textOf(b, ".error-title")) === EN.maxIterTitle,
    60000,
    "the card of a round that ran out",
  );
  await h.waitFor(() => isIdle(b), 10000, "the input to come free");
  const [run] = await fakeAgentRuns(h);
  await h.waitFor(() => processGone(run.pid), 10000, "the agent to end");

  const page = await h.invoke("load_history_page", { offset: 0, limit: 10 });
  h.assert(page.ok, `load_history_page answered ${JSON.stringify(page)}`);
  h.assertEqual(page.value, [], "nothing of the turn is stored");
  const shown = await bubbles(b);
  h.assertEqual(shown.at(-1), ["user", "Talk a lot"], "no reply in the chat");
}
