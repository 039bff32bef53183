// The web process killed during a turn with a work on the stage: the page comes back as a stuck
// work's page, and the child's message is back in the input. The driver loses its session with
// the web process, so the page the program brought back is used as a child uses it, through the
// X server: a click into the chat input and Enter send the message again, and the agent's next
// run gets exactly that message. After a restart, the page at that address over what the lost
// page kept shows the stuck card saying that the request stopped and is back in the box.
import { execFileSync } from "node:child_process";
import { visibleWindows } from "../desktop.mjs";
import { fakeAgent, fakeAgentRuns } from "../fake_agent.mjs";
import { count, reloadAddress, restart, sleep, waitForHistoryAndWorks } from "../recovery.mjs";
import { reply } from "../chat.mjs";
import { frameText, page, sendChat, textOf, writeCall } from "../stage.mjs";

const ASK = "make the stars blue";
const xdotool = (h, ...args) => execFileSync("xdotool", args, { env: h.env, encoding: "utf8" });

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_stars");
  const turn = [
    writeCall("t1", `${folder}/index.html`, page("stars")),
    { out: JSON.stringify({ type: "content", content: "working on it" }) },
    { hang: true },
  ];
  const b = await h.launch({
    env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn, reply("Blue it is.")])) },
  });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
  const [pid] = await h.programPids();
  const [win] = visibleWindows(h, pid);
  h.assert(win, "the program's window is on the display");

  // Where the page lies in the window, from a pointer move the X server delivers to it.
  await b.execute(() => {
    window.__pointer = null;
    window.addEventListener("mousemove", (e) => (window.__pointer = [e.clientX, e.clientY]));
  });
  xdotool(h, "mousemove", "--window", win, "400", "300");
  await h.waitFor(() => b.execute(() => window.__pointer !== null), 10000, "the pointer's move");
  const [px, py] = await b.execute(() => window.__pointer);
  const input = await b.execute(() => {
    const r = document.querySelector(".chat textarea").getBoundingClientRect();
    return [r.left, r.top, r.height];
  });
  const click = [input[0] + 20 + 400 - px, input[1] + input[2] / 2 + 300 - py].map((n) =>
    String(Math.round(n)),
  );

  await sendChat(b, ASK);
  await h.waitFor(async () => (await frameText(b, "#heading")) === "stars", 20000, "the work");
  const kept = await b.execute(() => localStorage.getItem("pebblix.inFlight"));
  h.assertEqual(kept, ASK, "the message is kept while the turn runs");

  const web = await h.homePids((exe) => exe.endsWith("/WebKitWebProcess"));
  h.assert(web.length > 0, "a web process runs");
  for (const p of web) process.kill(p, "SIGKILL");
  await h.waitFor(async () => count(h, "→ page loaded") === 2, 30000, "the page to load again");
  const address = reloadAddress(h);
  h.assertEqual(address, `pebblix://localhost/?stuck=${encodeURIComponent(folder)}`, "address");

  // Into the input and Enter, until something is sent: an empty input sends nothing.
  await h
    .waitFor(
      async () => {
        xdotool(h, "mousemove", "--window", win, ...click, "click", "1");
        xdotool(h, "key", "Return");
        await sleep(300);
        return (await fakeAgentRuns(h)).length === 2;
      },
      30000,
      "a second turn",
    )
    .catch(() => {
      throw new Error("Enter in the page brought back sent nothing: its input was empty");
    });
  const again = (await fakeAgentRuns(h))[1].argv.at(-1);
  h.assert(again.includes(ASK), `the message sent again: ${JSON.stringify(again.slice(-200))}`);

  // What the page shows at that address over what the lost page kept (the page brought back has
  // used it; the first page of a restart drops what is left).
  const b2 = await restart(h);
  await waitForHistoryAndWorks(h, b2, ASK, 1);
  await b2.execute((ask) => localStorage.setItem("pebblix.inFlight", ask), ASK);
  await b2.url(address);
  await h.waitFor(async () => (await b2.$(".error-card")).isExisting(), 20000, "the card");
  h.assertEqual(await textOf(b2, ".error-title"), "This work got stuck", "the card");
  h.assertEqual(
    await textOf(b2, ".error-tip"),
    "Kibo stopped it — it's still in your Works. Your last message is back in the box: change it a little and send it again",
    "the card's tip says the request stopped and is back in the box",
  );
  h.assertEqual(await b2.$(".chat textarea").getValue(), ASK, "the message in the input");
  h.assert(!(await b2.$("iframe.stage-frame").isExisting()), "nothing on the stage by itself");
  await h.endSession();
}
