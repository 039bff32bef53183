// A page the agent writes straight into the works root can be shown in no frame (the root holds
// every work): the stage says so in the child's words instead of staying blank under the reply.
import { fakeAgent } from "../fake_agent.mjs";
import { page, pageTurn, sendChat, textOf } from "../stage.mjs";

export default async function (h) {
  const turn = pageTurn(h.file("Pebblix", "index.html"), page("loose"), "Done! Look right");
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await h.waitFor(async () => (await b.$(".stage-welcome")).isExisting(), 20000, "the welcome");
  await sendChat(b, "make a page");
  await h.waitFor(
    async () =>
      (await textOf(b, ".stage-unshowable")) ===
        "This work isn't in a works folder of its own, so it can't open here. Ask Kibo to make it again!" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    20000,
    "the stage saying the page cannot be shown",
  );
}
