// The first screen the page carries as markup is the one React takes over: in every locale, in
// a wide window, in the smallest one with the chat at its own width (the welcome scrolls there and
// an English title only just wraps) and with a stored chat width, the screen before the script has
// run and the one after hydration are the same pixels. In each of these windows no title or line
// of the welcome breaks inside a word or leaves a lone character on a line of its own.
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

// How the laid-out texts of `selectors` break into lines, measured character by character: every
// break must fall where the text may break, and no last line may hold a single character (a lone
// kana left by a break is a proof reader's first mark). A text may break at a space, after a
// punctuation mark and at a phrase boundary its text marks (U+200B); Japanese nowhere else, and
// Chinese and Thai, written without spaces, also between two words. Resolves to the faults and
// the number of breaks seen, so that a measure that saw no line at all cannot pass.
function lineBreaks(selectors) {
  const lang = document.documentElement.lang;
  const graphemes = new Intl.Segmenter(lang, { granularity: "grapheme" });
  const words = new Intl.Segmenter(lang, { granularity: "word" });
  const betweenWords = lang.startsWith("zh") || lang === "th";
  const bad = [];
  let breaks = 0;
  for (const el of document.querySelectorAll(selectors)) {
    // Each shown character with its place in the element's text and its box.
    const shown = [];
    let text = "";
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const { segment, index } of graphemes.segment(node.data)) {
        if (/^[\s\u200b]+$/u.test(segment)) continue;
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        // A character that begins a line also gives an empty box at the end of the one before.
        const rect = [...range.getClientRects()].filter((r) => r.width > 0).at(-1);
        if (rect) shown.push({ segment, at: text.length + index, rect });
      }
      text += node.data;
    }
    const lines = [];
    for (let i = 0; i < shown.length; i++) {
      const c = shown[i];
      const before = shown[i - 1];
      if (before && c.rect.top < before.rect.top + before.rect.height / 2) {
        lines.at(-1).text += c.segment;
        continue;
      }
      lines.push({ text: c.segment });
      if (!before) continue;
      breaks++;
      const gap = text.slice(before.at + before.segment.length, c.at);
      const allowed =
        /[\s\u200b]/u.test(gap) ||
        /\p{P}/u.test(before.segment) ||
        (betweenWords && [...words.segment(text)].some((w) => w.index === c.at));
      if (!allowed) bad.push(`${text}: breaks inside a word at "${before.segment}|${c.segment}"`);
    }
    const last = lines.at(-1)?.text ?? "";
    if (lines.length > 1 && [...graphemes.segment(last)].length === 1)
      bad.push(`${text}: "${last}" alone on its last line`);
  }
  return { bad, breaks };
}

function difference(a, b) {
  if (a.width !== b.width || a.height !== b.height)
    return {
      count: -1,
      box: `${a.width}x${a.height} vs ${b.width}x${b.height}`,
    };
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
  // Hydrated: React owns the shipped markup and its first layout effects have run.
  const hydrated = (what) =>
    h.waitFor(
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
  // The page stores its language once it has hydrated: a choice written before would be undone.
  await hydrated("at launch");
  await h.waitFor(
    () => b.execute(() => localStorage.getItem("pebblix.locale") !== null),
    60000,
    "the page's language stored",
  );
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
    await hydrated(what);
  };
  for (const size of SIZES) {
    await b.setWindowSize(size.width, size.height);
    for (const locale of LOCALES) {
      const what = `${locale}, ${size.name}`;
      await open(locale, size.chat, what);
      // Stilled once the entrance is over: on a loaded machine, cards stilled while they still
      // faded in were seen to stay half faded on the screen.
      const hydrated = await b.executeAsync(
        (still, settle, done) => {
          const entrance = document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
            .map((a) => a.finished.catch(() => null));
          Promise.all(entrance)
            .then(() => {
              const style = document.createElement("style");
              style.textContent = still;
              document.head.append(style);
              document.activeElement?.blur();
              return document.fonts.ready;
            })
            .then(() => new Function(`return (${settle})()`)().then(done));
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

  for (const size of SIZES) {
    await b.setWindowSize(size.width, size.height);
    for (const locale of LOCALES) {
      const what = `${locale}, ${size.name}`;
      await open(locale, size.chat, what);
      const { bad, breaks } = await b.executeAsync(
        (measure, selectors, done) =>
          document.fonts.ready.then(() => done(new Function(`return (${measure})`)()(selectors))),
        lineBreaks.toString(),
        ".stage-welcome-title, .stage-welcome-sub, .stage-course-title, .stage-course-sub",
      );
      h.assertEqual(bad, [], `texts that break where they may not (${what})`);
      // The small window wraps two Japanese subtitles, so the measure sees lines.
      if (locale === "ja" && size.name === "small")
        h.assert(breaks >= 2, `the Japanese welcome wraps at 960×600 (${breaks} breaks)`);
    }
  }
}
