// Opening another work while the agent works: the gallery asks first; OK ends the agent, shows
// the picked work, and the stopped turn adds nothing to the chat.
import { mkdir, writeFile } from "node:fs/promises";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { alive, frameText, page, sendChat, textOf, writeCall } from "../stage.mjs";

export default async function (h) {
  await mkdir(h.file("Pebblix", "other"), { recursive: true });
  await writeFile(h.file("Pebblix", "other", "index.html"), page("other"));
  const index = h.file("Pebblix", "e2e_maze", "index.html");
  const turn = [writeCall("t1", index, page("maze")), { hang: true }];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await h.waitFor(
    async () => (await textOf(b, ".stage-gallery-btn")) === "Works 1",
    10000,
    "one work",
  );

  // The bridge is frozen: the ask flow's own note on dropping a stopped turn's answer tells when
  // that answer has arrived.
  await b.execute(() => {
    const info = console.info.bind(console);
    window.__askDropped = [];
    console.info = (...args) => {
      if (String(args[0]).startsWith("[ask_xiaomu]")) window.__askDropped.push(String(args[0]));
      info(...args);
    };
  });
  await sendChat(b, "make a maze");
  await h.waitFor(
    async () =>
      (await frameText(b, "#heading")) === "maze" &&
      (await b.$(".stage-streaming-status").isExisting()),
    15000,
    "the page being made, under the pill",
  );
  const pid = (await fakeAgentRuns(h))[0].pid;
  const chat = () =>
    b.execute(() => [...document.querySelectorAll(".messages .msg")].map((m) => m.textContent));
  const before = await chat();

  await b.$(".stage-gallery-btn").click();
  await b.$('.gallery-card[title="other"]').click();
  await h.waitFor(
    async () => (await textOf(b, ".confirm-title")) === "Kibo's still on this one",
    5000,
    "the switch confirmation",
  );
  h.assert(!(await b.$(".gallery-overlay").isExisting()), "the gallery closed at once");
  h.assert(!(await b.$(".confirm-ok.is-danger").isExisting()), "a plain confirmation");
  h.assertEqual(await textOf(b, ".confirm-ok"), "Switch", "its OK");
  h.assert(alive(pid), "the agent still works while it asks");
  await b.$(".confirm-ok").click();

  await h.waitFor(
    async () => (await frameText(b, "#heading")) === "other",
    10000,
    "the picked work",
  );
  await h.waitFor(async () => !alive(pid), 10000, "the agent to end");
  h.assert(!(await b.$(".stage-streaming-status").isExisting()), "no pill");
  await h.waitFor(
    async () => (await b.execute(() => window.__askDropped.length)) > 0,
    15000,
    "the stopped turn's answer",
  );
  await h.waitFor(async () => (await b.$(".chat textarea")).isEnabled(), 5000, "the input free");
  h.assertEqual(await chat(), before, "the stopped turn added nothing to the chat");
  h.assert(!(await b.$(".error-card").isExisting()), "no error card");
  await b.$(".stage-gallery-btn").click();
  await h.waitFor(
    async () =>
      (await (await b.$('.gallery-card[title="other"]')).getAttribute("class")) ===
      "gallery-card is-active",
    5000,
    "the picked work marked as shown",
  );
}
