// Ten share cards in a row of a work that is nothing but a coloured background: every card shows
// the colour in its work area and its own header, never a blank picture.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { countColours, readPng } from "../png.mjs";

export default async function (h) {
  const work = h.file("Pebblix", "green");
  await mkdir(work, { recursive: true });
  await writeFile(
    `${work}/index.html`,
    `<!doctype html><html><head><meta charset="utf-8"></head>` +
      `<body style="margin:0;background:#00ff00"></body></html>`,
  );
  await h.launch();
  for (let i = 1; i <= 10; i++) {
    // A title of its own: cards made within one second would share a name.
    const card = await h.invoke("make_share_card", {
      projectDir: work,
      title: `green${i}`,
      locale: "en",
    });
    h.assert(card.ok, `card ${i} is made: ${JSON.stringify(card)}`);
    const img = readPng(await readFile(card.value));
    h.assertEqual([img.width, img.height], [1080, 1350], `card ${i}: its size`);
    const { green } = countColours(img);
    // The 1280 x 800 picture fills the work area's width: about 960 x 600.
    h.assert(green > 450000, `card ${i}: the work's colour is on it (${green} green pixels)`);
    // The header: the title's dark letters on the card's warm background.
    let dark = 0;
    let white = 0;
    for (let y = 40; y < 260; y++)
      for (let x = 40; x < 1040; x++) {
        const [r, g, b] = img.at(x, y);
        if (r < 90 && g < 90 && b < 110) dark++;
        if (r === 255 && g === 255 && b === 255) white++;
      }
    h.assert(dark > 1000, `card ${i}: its header is drawn (${dark} dark pixels)`);
    h.assert(white < 5000, `card ${i}: its background is drawn (${white} white pixels)`);
  }
}
