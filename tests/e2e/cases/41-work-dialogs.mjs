// A work's native dialogs hold the app page's thread without a hang: one alert() that waits for
// the child is never ended by the watchdog. A loop of them cannot keep the child clicking: each
// dialog that comes right after the last one closed offers the child to stop this work's dialogs,
// however long the child took over the last; once the child takes it, the rest are answered at
// once, the page answers again, a card says the work's pop-ups are off (with the work's folder)
// and the work is marked. The child asks Kibo to fix it: the page the turn writes is the work's
// anew, and its prompt shows, during the turn and after it. The dialogs are the program's,
// answered through the display as a child does. (While one is open, only the driver's reading of
// its text runs: the page waits on it.)
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { keysIn, nextWorkDialog, typeIn, visibleNamed } from "../desktop.mjs";
import { fakeAgent } from "../fake_agent.mjs";
import {
  frameText,
  goAhead,
  inFrame,
  openGallery,
  page,
  sendChat,
  textOf,
  writeCall,
} from "../stage.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function work(h, name, script) {
  const dir = h.file("Pebblix", name);
  await mkdir(dir, { recursive: true });
  await writeFile(`${dir}/index.html`, page(name, `<script>${script}</script>`));
  return dir;
}

async function open(h, b, title) {
  await openGallery(h, b);
  await b.$(`.gallery-card[title="${title}"]`).click();
}

async function alertText(b) {
  try {
    return await b.getAlertText();
  } catch {
    return null;
  }
}

export default async function (h) {
  await work(h, "once", `setTimeout(function () { alert("only one"); }, 300);`);
  // Besides alerts, once the flood is on: a confirm and a prompt whose answers it keeps, and a
  // reload asked from a click, which its before-unload question cannot hold back. Between its
  // dialogs it loads a sub-page of its own again, which must not undo the child's choice.
  const loop = await work(
    h,
    "loop",
    `localStorage.setItem("loads", String(Number(localStorage.getItem("loads") || 0) + 1));
     window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = "stay"; return "stay"; };
     document.body.insertAdjacentHTML("beforeend", '<iframe id="sub" src="sub.html"></iframe>');
     var n = 0;
     setInterval(function () {
       n++;
       document.getElementById("sub").src = "sub.html?" + n;
       if (n === 6) {
         localStorage.setItem("answers", JSON.stringify([confirm("sure?"), prompt("name?", "kibo")]));
         document.body.insertAdjacentHTML("beforeend", '<button id="again" onclick="location.reload()">again</button>');
       } else alert("again " + n);
     }, 200);`,
  );
  await writeFile(`${loop}/sub.html`, page("sub", "<p>sub-page</p>"));
  // Kibo's fix: a page that asks the child's name once it is up, and says it.
  const fixed = page(
    "fixed",
    `<script>setTimeout(function () {
       var name = prompt("What's your name?", "");
       localStorage.setItem("name", String(name));
       document.getElementById("heading").textContent = "Hi " + name;
     }, 300);</script>`,
  );
  const go = h.file("go");
  const turn = [
    writeCall("t1", `${loop}/index.html`, fixed),
    { wait_for: go },
    { out: JSON.stringify({ type: "content", content: "Fixed it" }) },
    { out: JSON.stringify({ type: "done" }) },
  ];
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await h.waitFor(async () => (await b.$(".stage-gallery-btn")).isEnabled(), 10000, "the works");

  await open(h, b, "once");
  const once = await nextWorkDialog(h, "once", undefined, "the alert");
  h.assertEqual(await alertText(b), "only one", "the work's alert");
  await sleep(12000); // longer than the watchdog waits for an answer
  h.assertEqual(visibleNamed(h, "once"), [once], "the alert still waits for the child");
  keysIn(h, once, "Return");
  await h.waitFor(async () => visibleNamed(h, "once").length === 0, 10000, "the alert closed");
  const answer = await h.invoke("load_works");
  h.assert(answer.ok, "the page answers once the alert is closed");
  h.assert(!h.log.join("").includes("ending its web process"), "the watchdog never stepped in");

  await open(h, b, "loop");
  // The child reads each one and passes the offer over, three times, the third for longer than
  // the quick gap (the next comes right after it closes all the same); at the fourth takes it:
  // from OK back to the check box, ticks it, and OK.
  let before;
  for (let i = 1; i <= 4; i++) {
    const id = await nextWorkDialog(h, "loop", before, `the loop's alert ${i}`);
    h.assertEqual(await alertText(b), `again ${i}`, `the loop's alert ${i}`);
    await sleep(i === 3 ? 3500 : 1000);
    if (i < 4) keysIn(h, id, "Return");
    else keysIn(h, id, "shift+Tab", "space", "Tab", "Return");
    before = id;
  }
  await h.waitFor(async () => (await b.$(".error-card")).isExisting(), 10000, "the pop-ups card");
  h.assertEqual(await textOf(b, ".error-title"), "Pop-ups are off for this work", "the card");
  h.assertEqual(
    await textOf(b, ".error-tip"),
    "It's still running — Kibo will close any more pop-ups from it for you",
    "the card's tip",
  );
  h.assert(!(await b.$(".error-retry").isExisting()), "no Retry on the card");
  h.assertEqual(
    await b.execute(() => document.querySelector(".error-raw pre")?.textContent),
    `The work's folder:\n${loop}`,
    "its parent detail names the folder",
  );
  // The loop runs on, its dialogs answered at once: the window stays the child's.
  await sleep(3000);
  h.assertEqual(await alertText(b), null, "no dialog is open");
  h.assertEqual(visibleNamed(h, "loop"), [], "none on the display");
  const started = Date.now();
  h.assert((await h.invoke("load_works")).ok, "the page answers");
  h.assert(Date.now() - started < 2000, "at once");
  h.assert(await (await b.$(".titlebar")).isExisting(), "the title bar is there");
  const marks = JSON.parse(await readFile(h.file(".pebblix", "stuck_works.json"), "utf8"));
  h.assertEqual(
    marks.stuck.map((m) => m.folder),
    [loop],
    "the looping work is marked",
  );

  // During the flood a confirm is answered cancelled and a prompt empty.
  const saved = async () => {
    try {
      return JSON.parse(await readFile(`${loop}/.pebblix-kv.json`, "utf8"));
    } catch {
      return {};
    }
  };
  await h.waitFor(async () => (await saved()).answers !== undefined, 10000, "the answers saved");
  h.assertEqual(
    JSON.parse((await saved()).answers),
    [false, ""],
    "confirm cancelled, prompt empty",
  );
  await inFrame(b, async () => {
    await h.waitFor(async () => (await b.$("#again")).isExisting(), 10000, "the button");
    await b.$("#again").click();
  });
  await h.waitFor(async () => (await saved()).loads === "2", 10000, "the page reloaded");
  h.assertEqual(await alertText(b), null, "no before-unload question waits for the child");

  // Kibo rewrites the work: the page written comes up while the turn goes on, and its prompt is
  // the child's to answer (the page as it was, shown afresh when the edit is announced, has its
  // dialogs answered still), as is the one of the page shown again when the turn ends.
  await sendChat(b, "stop the pop-ups");
  const during = await nextWorkDialog(h, "loop", before, "the new page's prompt during the turn");
  h.assertEqual(await alertText(b), "What's your name?", "the new page's prompt");
  typeIn(h, during, "Mia");
  keysIn(h, during, "Return");
  await h.waitFor(async () => (await saved()).name === "Mia", 10000, "the page got the name");
  await goAhead(go);
  const after = await nextWorkDialog(h, "loop", during, "the prompt of the page after the turn");
  h.assertEqual(await alertText(b), "What's your name?", "the page's prompt after the turn");
  typeIn(h, after, "Leo");
  keysIn(h, after, "Return");
  await h.waitFor(
    async () =>
      (await frameText(b, "#heading")) === "Hi Leo" &&
      !(await b.$(".stage-streaming-status").isExisting()),
    10000,
    "the name on the page after the turn",
  );
  h.assertEqual(visibleNamed(h, "loop"), [], "no dialog is left");
  h.assert(!h.log.join("").includes("ending its web process"), "nothing was ended");
}
