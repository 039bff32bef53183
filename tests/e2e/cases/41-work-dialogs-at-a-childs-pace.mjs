// A guessing game that asks at a child's pace keeps working: its name, a guess, "wrong" and a
// guess again, nine dialogs one right after the other, each answered 2.5 s after it shows, the
// way a child reads and types. Each one is shown, none is answered for the child, and the page
// gets every text typed and plays to its end. The dialogs are the program's, answered through
// the display as a child does, each once it is there.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { keysIn, nextWorkDialog, typeIn, visibleNamed } from "../desktop.mjs";
import { openGallery, page } from "../stage.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const game = `
  var secret = "7";
  var said = [];
  function play() {
    var name = prompt("What's your name?", "");
    said.push(name);
    for (;;) {
      var guess = prompt("Guess my number, " + name + "!", "");
      said.push(guess);
      if (guess === secret) break;
      alert("Wrong, " + name + "! Try again.");
    }
    alert("You got it, " + name + "!");
    localStorage.setItem("game", JSON.stringify({ said: said, won: true }));
    document.getElementById("heading").textContent = "won";
  }
  setTimeout(play, 300);`;

export default async function (h) {
  const dir = h.file("Pebblix", "guess");
  await mkdir(dir, { recursive: true });
  await writeFile(`${dir}/index.html`, page("guess", `<script>${game}</script>`));
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="guess"]').click();

  const answers = ["Kibo", "3", null, "9", null, "5", null, "7", null];
  const messages = [
    "What's your name?",
    "Guess my number, Kibo!",
    "Wrong, Kibo! Try again.",
    "Guess my number, Kibo!",
    "Wrong, Kibo! Try again.",
    "Guess my number, Kibo!",
    "Wrong, Kibo! Try again.",
    "Guess my number, Kibo!",
    "You got it, Kibo!",
  ];
  let before;
  for (let i = 0; i < answers.length; i++) {
    const id = await nextWorkDialog(h, "guess", before, `the game's dialog ${i + 1}`);
    h.assertEqual(await b.getAlertText(), messages[i], `dialog ${i + 1} is the game's own`);
    await sleep(2500); // the child reads, thinks and types
    if (answers[i] !== null) typeIn(h, id, answers[i]);
    keysIn(h, id, "Return");
    before = id;
  }

  const saved = async () => {
    try {
      return JSON.parse(await readFile(`${dir}/.pebblix-kv.json`, "utf8"));
    } catch {
      return {};
    }
  };
  await h.waitFor(async () => (await saved()).game !== undefined, 10000, "the game's end saved");
  h.assertEqual(
    JSON.parse((await saved()).game),
    { said: ["Kibo", "3", "9", "5", "7"], won: true },
    "the game got every text typed and played to its end",
  );
  h.assertEqual(visibleNamed(h, "guess"), [], "no dialog is left");
  h.assert((await h.invoke("load_works")).ok, "the page answers");
  h.assert(!(await (await b.$(".error-card")).isExisting()), "no stuck card");
  h.assert(!h.log.join("").includes("stopped the work's dialogs"), "nothing was stopped");
}
