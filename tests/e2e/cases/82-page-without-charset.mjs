// A work whose page names no charset is read as UTF-8, in the frame and on its share card; a page
// that names its own charset keeps it.
import { mkdir, readFile, utimes, writeFile } from "node:fs/promises";
import { countColours, readPng } from "../png.mjs";
import { frameText } from "../stage.mjs";

const WORDS = "你好世界";
// The page tells how it read itself: green when its words came through, red when not.
const selfCheck = `<script>document.body.style.background =
  document.getElementById("heading").textContent === "\\u4f60\\u597d\\u4e16\\u754c" ? "#0f0" : "#f00";
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  const plain = `${root}/nocharset`;
  const gbk = `${root}/gbkpage`;
  await mkdir(plain, { recursive: true });
  await mkdir(gbk, { recursive: true });
  await writeFile(
    `${plain}/index.html`,
    `<html><head><title>x</title></head><body style="margin:0;height:100vh">` +
      `<h1 id="heading">${WORDS}</h1>${selfCheck}</body></html>`,
  );
  // 你好世界 in GBK.
  const gbkWords = Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0xca, 0xc0, 0xbd, 0xe7]);
  await writeFile(
    `${gbk}/index.html`,
    Buffer.concat([
      Buffer.from(`<html><head><meta charset="gbk"></head><body><h1 id="heading">`),
      gbkWords,
      Buffer.from(`</h1></body></html>`),
    ]),
  );
  const now = Math.floor(Date.now() / 1000);
  await utimes(plain, now - 120, now - 120);
  await utimes(gbk, now - 60, now - 60);

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  for (const [title, folder] of [
    ["nocharset", plain],
    ["gbkpage", gbk],
  ]) {
    await h.waitFor(async () => (await b.$(".stage-gallery-btn")).isEnabled(), 20000, "works");
    await b.$(".stage-gallery-btn").click();
    await b.$(`.gallery-card[title="${title}"]`).click();
    let shown = null;
    await h.waitFor(
      async () =>
        (await b.$("iframe.stage-frame").getAttribute("src")).includes(`/${title}/`) &&
        (shown = await frameText(b, "#heading")) !== null,
      20000,
      `${title} in the frame`,
    );
    h.assertEqual(shown, WORDS, `${title}: its words in the frame (${folder})`);
  }

  const card = await h.invoke("make_share_card", {
    projectDir: plain,
    title: "nocharset",
    locale: "en",
  });
  h.assert(card.ok, `the card is made: ${JSON.stringify(card)}`);
  const colours = countColours(readPng(await readFile(card.value)));
  h.assertEqual(colours.red, 0, "the card's view read the words as they are");
  h.assert(colours.green > 300000, `the page is on the card: ${JSON.stringify(colours)}`);
}
