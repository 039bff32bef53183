// Three small games written as an agent writes them, each a folder of several files (games/):
// a quiz whose questions are a JSON file, with its own sounds (a WAV made at start, an MP3 made
// in a click), a pixel font in WOFF2 and WOFF, and a help page in a frame that reads the best
// score; a canvas brick breaker whose levels come by XHR, with looping MP3 music, a WAV hit by
// <source> and cloneNode, a font by new FontFace and a changelog page in a frame; a memory game
// with a Web Audio sound read by fetch, an <audio> win sound, a WOFF font, levels in a JSON file
// and a rules page in a frame that saves. Each is played on the stage as a child plays it; a
// screenshot of each goes to PEBBLIX_E2E_SHOTS when that names a folder.
import { cp, mkdir, readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { frameText, inFrame, openGallery } from "../stage.mjs";
import { writeFonts, writeSound } from "../work_files.mjs";

const games = join(dirname(fileURLToPath(import.meta.url)), "..", "games");

async function store(dir) {
  try {
    return JSON.parse(await readFile(`${dir}/.pebblix-kv.json`, "utf8"));
  } catch {
    return {};
  }
}

// Inside the work frame: every sound that ends, by its file's name, and every one that fails.
function listen(b) {
  return inFrame(b, () =>
    b.execute(() => {
      window.__ended = [];
      window.__failed = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        const a = this;
        const name = () =>
          decodeURIComponent(a.currentSrc || a.src)
            .split("/")
            .pop();
        a.addEventListener("ended", () => window.__ended.push(name()), { once: true });
        a.addEventListener("error", () => window.__failed.push(name()), { once: true });
        const p = play.apply(this, arguments);
        p.catch((e) => window.__failed.push(`${name()} ${e.name}`));
        return p;
      };
    }),
  );
}

const inWork = (b, act) => inFrame(b, () => b.execute(act));

async function inSubFrame(b, selector, act) {
  await b.switchFrame(await b.$("iframe.stage-frame"));
  try {
    await b.switchFrame(await b.$(selector));
    try {
      return await act();
    } finally {
      await b.switchToParentFrame();
    }
  } finally {
    await b.switchToParentFrame();
  }
}

// A folder's card shows its name with spaces for dashes.
async function open(h, b, folder) {
  await openGallery(h, b);
  await b.$(`.gallery-card[title="${folder.replaceAll("-", " ")}"]`).click();
}

async function shot(h, b, name) {
  const folder = process.env.PEBBLIX_E2E_SHOTS;
  if (!folder) return;
  await mkdir(folder, { recursive: true });
  await b.saveScreenshot(join(folder, `${name}.png`));
}

async function ended(h, b, file, what) {
  await h.waitFor(
    async () => (await inWork(b, () => window.__ended)).includes(file),
    20000,
    `${what}: ${file} played to its end`,
  );
}

export default async function (h) {
  const root = h.file("Pebblix");
  for (const g of ["space-quiz", "brick-breaker", "memory-garden"])
    await cp(join(games, g), join(root, g), { recursive: true });
  const quiz = join(root, "space-quiz");
  await mkdir(`${quiz}/sounds`, { recursive: true });
  await mkdir(`${quiz}/fonts`, { recursive: true });
  await writeSound(`${quiz}/sounds/correct.wav`, 0.4, { hz: 880 });
  await writeSound(`${quiz}/sounds/wrong.wav`, 0.5, { hz: 220, mp3: `${quiz}/sounds/wrong.mp3` });
  await writeFonts(`${quiz}/fonts`, "pixel");
  const bricks = join(root, "brick-breaker");
  await mkdir(`${bricks}/audio`, { recursive: true });
  await mkdir(`${bricks}/fonts`, { recursive: true });
  await writeSound(`${bricks}/audio/music.wav`, 2, { hz: 330, mp3: `${bricks}/audio/music.mp3` });
  await writeSound(`${bricks}/audio/hit.wav`, 0.15, { hz: 990 });
  await writeFonts(`${bricks}/fonts`, "arcade");
  const garden = join(root, "memory-garden");
  await mkdir(`${garden}/sfx`, { recursive: true });
  await mkdir(`${garden}/fonts`, { recursive: true });
  await writeSound(`${garden}/sfx/flip.wav`, 0.1, { hz: 600 });
  await writeSound(`${garden}/sfx/win.wav`, 0.6, { hz: 520, mp3: `${garden}/sfx/win.mp3` });
  await writeFonts(`${garden}/fonts`, "garden");

  const b = await h.launch({ env: { LANGUAGE: "en" } });

  // The quiz: its questions, its font, a right answer's WAV and a wrong one's MP3, its help page.
  await open(h, b, "space-quiz");
  await h.waitFor(
    async () => (await frameText(b, "#question")) === "Which planet is the Red Planet?",
    20000,
    "the quiz's first question, from its JSON file",
  );
  await listen(b);
  const answer = async (text) =>
    inFrame(b, async () => {
      const buttons = await b.$$("#answers button");
      for (const button of buttons) if ((await button.getText()) === text) await button.click();
    });
  await answer("Mars");
  await ended(h, b, "correct.wav", "the quiz's right answer");
  await h.waitFor(
    async () => (await frameText(b, "#question")) === "What is the Sun?",
    10000,
    "Q2",
  );
  await answer("A planet");
  await ended(h, b, "wrong.mp3", "the quiz's wrong answer");
  await h.waitFor(
    async () => (await frameText(b, "#question")).startsWith("How many"),
    10000,
    "Q3",
  );
  await answer("One");
  await h.waitFor(
    async () => (await frameText(b, "#question")) === "Finished! You got 2",
    10000,
    "the quiz's end",
  );
  const quizFont = await inWork(b, () =>
    [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Pixel").map((f) => f.status),
  );
  h.assertEqual(quizFont, ["loaded"], "the quiz's pixel font");
  await inFrame(b, async () => (await b.$("#helpBtn")).click());
  await h.waitFor(
    async () =>
      (await inSubFrame(b, "#helpFrame", async () => (await b.$("#record")).getText())) ===
      "Your best so far: 2",
    10000,
    "the help page, loaded again in its frame, reads the work's own saves",
  );
  await h.waitFor(
    async () => (await store(quiz)).helpSeen === "yes" && (await store(quiz)).spaceQuizBest === "2",
    10000,
    "the quiz's and its help page's saves in its store",
  );
  h.assertEqual(await inWork(b, () => window.__failed), [], "no sound of the quiz failed");
  await shot(h, b, "space-quiz");

  // The brick breaker: levels by XHR, its font on the canvas, music, a hit sound per brick.
  await open(h, b, "brick-breaker");
  await h.waitFor(
    async () =>
      (await inWork(b, () => typeof state === "object" && state.level?.name)) === "SUNRISE",
    20000,
    "the brick breaker's level, from its JSON file",
  );
  await h.waitFor(
    async () => inWork(b, () => state.fontReady),
    10000,
    "the brick breaker's font by new FontFace",
  );
  await listen(b);
  await inFrame(b, async () => (await b.$("#start")).click());
  await ended(h, b, "hit.wav", "a brick hit");
  await h.waitFor(
    async () => (await inWork(b, () => document.getElementById("music").currentTime)) > 0.5,
    20000,
    "the brick breaker's music playing",
  );
  h.assert((await inWork(b, () => state.hits)) > 0, "bricks were hit");
  h.assertEqual(
    await inSubFrame(b, "#changes", async () => (await b.$("li")).getText()),
    "v2: music and a new font!",
    "the changelog page in a frame",
  );
  h.assertEqual(await inWork(b, () => window.__failed), [], "no sound of the brick breaker failed");
  await shot(h, b, "brick-breaker");

  // The memory game: levels by fetch, its font, Web Audio flips, the win sound, its rules page.
  await open(h, b, "memory-garden");
  await h.waitFor(
    async () => (await frameText(b, "#info")) === "Level: Spring (2 pairs)",
    20000,
    "the memory game's level, from its JSON file",
  );
  await h.waitFor(
    async () => (await inWork(b, () => flipBuffer && flipBuffer.duration)) > 0,
    20000,
    "the flip sound read by fetch and decoded",
  );
  await listen(b);
  const deck = await inWork(b, () =>
    [...document.querySelectorAll(".card")].map((c) => c.dataset.flower),
  );
  for (const flower of new Set(deck))
    for (let i = 0; i < deck.length; i++)
      if (deck[i] === flower)
        await inFrame(b, async () => (await b.$(`.card[data-index="${i}"]`)).click());
  await h.waitFor(async () => (await frameText(b, "#info")) === "You won!", 10000, "the win");
  await ended(h, b, "win.mp3", "the memory game's win");
  const gardenFont = await inWork(b, () =>
    [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Garden").map((f) => f.status),
  );
  h.assertEqual(gardenFont, ["loaded"], "the memory game's font");
  await inSubFrame(b, "#rules", async () => (await b.$("#ok")).click());
  await h.waitFor(
    async () => (await store(garden)).rulesRead === "1",
    10000,
    "the rules page's save in the memory game's store",
  );
  h.assertEqual(await inWork(b, () => window.__failed), [], "no sound of the memory game failed");
  await shot(h, b, "memory-garden");
}
