// The welcome cards as a child uses them: a real click on a card, then play inside the work frame.
//   const b = await h.launch();
//   await openCard(h, b, "multiply");   // the game's frame is now the driver's frame
import { mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { page, textOf } from "./stage.mjs";

/**
 * Starts recording, in the app page, every message the work frame posts, with its arrival time
 * on the page's clock, so that a case can tell which page sent its heartbeat.
 */
export async function watchFrame(b) {
  await b.execute(() => {
    if (window.__frameWatch) return;
    window.__frameWatch = [];
    window.addEventListener("message", (e) => {
      const f = document.querySelector(".stage-frame");
      if (!f || e.source !== f.contentWindow) return;
      window.__frameWatch.push({ at: performance.now(), src: f.getAttribute("src"), data: e.data });
    });
  });
}

/** The heartbeats recorded so far ({at, src}), oldest first. */
export async function heartbeats(b) {
  return b.execute(() =>
    (window.__frameWatch ?? [])
      .filter((m) => m.data && m.data.type === "pebblix_iframe" && m.data.kind === "loaded")
      .map((m) => ({ at: m.at, src: m.src })),
  );
}

/** The card's button once it can be clicked (the grid is up and no turn runs). */
export async function card(h, b, key) {
  const el = await b.$(`button.stage-course-card[data-card="${key}"]`);
  await h.waitFor(
    async () => (await el.isDisplayed()) && (await el.isEnabled()),
    20000,
    `the ${key} card`,
  );
  return el;
}

/**
 * Does what puts a page in the work frame (`act`), waits until that page has reported from the
 * frame and the veil is gone, and leaves the driver inside the frame. Resolves to the frame's
 * address.
 */
export async function enterFrame(h, b, what, act) {
  await watchFrame(b);
  const before = (await heartbeats(b)).length;
  await act();
  let beat;
  await h.waitFor(async () => (beat = (await heartbeats(b))[before]), 20000, `${what}'s heartbeat`);
  await h.waitFor(
    async () => !(await b.$(".stage-switching").isExisting()),
    10000,
    "the veil to go",
  );
  const frame = await b.$(".stage-frame");
  h.assertEqual(
    await frame.getAttribute("src"),
    beat.src,
    "the heartbeat comes from the frame's page",
  );
  await b.switchFrame(frame);
  return beat.src;
}

/** Clicks an instant card as a child would; see enterFrame. */
export async function openCard(h, b, key) {
  const button = await card(h, b, key);
  return enterFrame(h, b, `the ${key} page`, () => button.click());
}

/** The element of `sel` that shows exactly `text`, as a child finds it on the screen. */
export async function byText(h, b, sel, text) {
  let found;
  await h.waitFor(
    async () => {
      for (const el of await b.$$(sel)) if ((await el.getText()) === text) return (found = el);
      return false;
    },
    10000,
    `${sel} reading ${text}`,
  );
  return found;
}

/** The works' folders in the case's home, newest name last. */
export async function workFolders(h) {
  try {
    return (await readdir(h.file("Pebblix"), { withFileTypes: true }))
      .filter((d) => d.isDirectory())
      .map((d) => d.name)
      .sort();
  } catch {
    return [];
  }
}

/** A work's key-value store as it lies on disk ({} while there is none). */
export async function workStore(h, folder) {
  try {
    return JSON.parse(
      await readFile(path.join(h.file("Pebblix"), folder, ".pebblix-kv.json"), "utf8"),
    );
  } catch (e) {
    if (e.code === "ENOENT") return {};
    throw e;
  }
}

/** Starts the program in English over the works alpha and beta, once the gallery counts them. */
export async function launchWithTwoWorks(h) {
  for (const name of ["alpha", "beta"]) {
    await mkdir(h.file("Pebblix", name), { recursive: true });
    await writeFile(h.file("Pebblix", name, "index.html"), page(name));
  }
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(
    async () => (await textOf(b, ".stage-gallery-btn")) === "Works 2",
    10000,
    "the gallery button with its count",
  );
  return b;
}
