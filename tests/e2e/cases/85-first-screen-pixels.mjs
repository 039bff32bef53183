// The first screen the page carries as markup is the one React takes over: in every locale, in
// a wide window, in the smallest one with the chat at its own width (the welcome scrolls there and
// an English title only just wraps) and with a stored chat width, the screen before the script has
// run and the one after hydration are the same pixels. In the smallest window, with the chat at its
// own width, no title or line of the welcome leaves a lone character on a line of its own.
import { readPng } from "../png.mjs";

const LOCALES = ["zh-CN", "zh-TW", "en", "ko", "ja", "th"];
const SIZES = [
  { name: "wide", width: 1280, height: 800, chat: null },
  { name: "small", width: 960, height: 600, chat: null },
  { name: "narrow", width: 960, height: 600, chat: "24.0%" },
];

// Still pictures: no animation, transition, caret or hover between the two shots.
const STILL = `*, *::before, *::after { animation: none !important; transition: none !important;
  caret-color: transparent !important; pointer-events: none !important; }`;

const settle = () =>
  new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));

// Pixels that differ, and the box around them. Two paintings of one layer may differ by a level
// of a channel where a gradient or an edge is smoothed; a shift or a change of text differs by
// far more.
const SMOOTHING = 2;

// The texts of `selectors` whose last line holds a single character, as "text: last line".
// Measured on the laid-out text, character by character: a lone kana left by a break is a proof
// reader's first mark.
function loneLastCharacters(selectors) {
  const bad = [];
  const segmenter = new Intl.Segmenter(document.documentElement.lang, { granularity: "grapheme" });
  for (const el of document.querySelectorAll(selectors)) {
    const lines = new Map();
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const { segment, index } of segmenter.segment(node.data)) {
        if (!segment.trim()) continue;
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        // A character that begins a line also gives an empty box at the end of the one before.
        const rect = [...range.getClientRects()].filter((r) => r.width > 0).at(-1);
        if (!rect) continue;
        const top = Math.round(rect.top);
        lines.set(top, (lines.get(top) ?? "") + segment);
      }
    }
    const tops = [...lines.keys()].sort((a, b) => a - b);
    const last = lines.get(tops.at(-1));
    if (tops.length > 1 && [...segmenter.segment(last)].length === 1)
      bad.push(`${el.textContent}: ${last}`);
  }
  return bad;
}

function difference(a, b) {
  if (a.width !== b.width || a.height !== b.height)
    return { count: -1, box: `${a.width}x${a.height} vs ${b.width}x${b.height}` };
  let count = 0;
  const box = { x0: a.width, y0: a.height, x1: -1, y1: -1 };
  for (let y = 0; y < a.height; y++)
    for (let x = 0; x < a.width; x++) {
      const p = a.at(x, y);
      const q = b.at(x, y);
      if (p.every((v, c) => Math.abs(v - q[c]) <= SMOOTHING)) continue;
      count++;
      box.x0 = Math.min(box.x0, x);
      box.y0 = Math.min(box.y0, y);
      box.x1 = Math.max(box.x1, x);
      box.y1 = Math.max(box.y1, y);
    }
  return { count, box };
}

export default async function (h) {
  const b = await h.launch();
  const open = async (locale, chat, what) => {
    await b.execute(
      (locale, chat) => {
        localStorage.setItem("pebblix.locale", locale);
        if (chat) localStorage.setItem("pebblix.chatWidth", chat);
        else localStorage.removeItem("pebblix.chatWidth");
      },
      locale,
      chat,
    );
    await b.refresh();
    // Hydrated: React owns the shipped markup and its first layout effects have run.
    await h.waitFor(
      () =>
        b.execute(
          () =>
            !document.querySelector("template") &&
            Object.keys(document.querySelector(".app") ?? {}).some((k) =>
              k.startsWith("__reactFiber"),
            ) &&
            document.querySelector(".input-row textarea")?.style.height !== "",
        ),
      60000,
      `the hydrated first screen (${what})`,
    );
  };
  for (const size of SIZES) {
    await b.setWindowSize(size.width, size.height);
    for (const locale of LOCALES) {
      const what = `${locale}, ${size.name}`;
      await open(locale, size.chat, what);
      const hydrated = await b.executeAsync(
        (still, settle, done) => {
          const style = document.createElement("style");
          style.textContent = still;
          document.head.append(style);
          document.activeElement?.blur();
          document.fonts.ready.then(() => new Function(`return (${settle})()`)().then(done));
        },
        STILL,
        settle.toString(),
      );
      h.assert(hydrated, `settled (${what})`);
      const state = await b.execute(() => ({
        lang: document.documentElement.lang,
        width: document.querySelector(".body").style.getPropertyValue("--chat-width"),
      }));
      h.assertEqual(state, { lang: locale, width: size.chat ?? "36%" }, `the screen (${what})`);
      const after = readPng(Buffer.from(await b.takeScreenshot(), "base64"));

      // The same page before its script: the shipped markup and its inline script alone.
      const shown = await b.executeAsync((settle, done) => {
        fetch("/")
          .then((r) => r.text())
          .then((text) => {
            const page = new DOMParser().parseFromString(text, "text/html");
            document.getElementById("root").replaceChildren();
            for (const t of page.querySelectorAll("template[data-first-screen]"))
              document.body.append(document.importNode(t, true));
            const inline = [...page.querySelectorAll("script")].find((s) => !s.src);
            new Function(inline.textContent)();
            document.activeElement?.blur();
            return new Function(`return (${settle})()`)();
          })
          .then(
            () => done(document.querySelectorAll("#root > .app").length),
            (e) => done(String(e)),
          );
      }, settle.toString());
      h.assertEqual(shown, 1, `the shipped first screen (${what})`);
      const before = readPng(Buffer.from(await b.takeScreenshot(), "base64"));
      const diff = difference(before, after);
      h.assert(
        diff.count === 0,
        `${what}: ${diff.count} pixels differ before and after hydration, in ${JSON.stringify(diff.box)}`,
      );
    }
  }

  await b.setWindowSize(960, 600);
  for (const locale of LOCALES) {
    await open(locale, null, `${locale}, small`);
    const lone = await b.executeAsync(
      (measure, selectors, done) =>
        document.fonts.ready.then(() => done(new Function(`return (${measure})`)()(selectors))),
      loneLastCharacters.toString(),
      ".stage-welcome-title, .stage-welcome-sub, .stage-course-title, .stage-course-sub",
    );
    h.assertEqual(lone, [], `texts that leave one character alone on a line (${locale}, small)`);
  }
}
