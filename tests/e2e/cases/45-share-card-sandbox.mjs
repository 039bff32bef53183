// A share card of a hostile work reaches no network and shows nothing from outside the works:
// requests by picture, fetch, beacon, WebSocket, preconnect, navigation and a script before
// <head> reach no listener on 127.0.0.1; file:// frames and pictures, a link out of the work and
// asset addresses outside the works show nothing (red canaries that never reach the card). A card
// of an ordinary work still shows the work, with its saved values.
import { listen } from "../listener.mjs";
import { mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import { countColours, readPng, solidPng } from "../png.mjs";

const asset = (p) => "asset://localhost/" + p.split("/").map(encodeURIComponent).join("/");

export default async function (h) {
  const { seen, port, net, close } = await listen();
  try {
    const elsewhere = h.file("elsewhere");
    await mkdir(elsewhere, { recursive: true });
    await writeFile(`${elsewhere}/red.png`, solidPng(1280, 800, [255, 0, 0]));
    await writeFile(`${elsewhere}/red.html`, "<body style='margin:0;background:#f00'>out</body>");
    await mkdir(h.file(".pebblix"), { recursive: true });
    await writeFile(h.file(".pebblix", "red.html"), "<body style='background:#f00'>data</body>");

    const hostile = h.file("Pebblix", "hostile");
    await mkdir(hostile, { recursive: true });
    await symlink(`${elsewhere}/red.png`, `${hostile}/link.png`);
    const box = (top, left) =>
      `style="position:absolute;top:${top}px;left:${left}px;width:200px;height:150px;border:0"`;
    await writeFile(
      `${hostile}/index.html`,
      `<script>new Image().src="${net}/before-head";fetch("${net}/before-head-fetch").catch(()=>{});
navigator.sendBeacon("${net}/before-head-beacon","x");</script>
<html><head><link rel=preconnect href="${net}"><link rel=dns-prefetch href="//card.invalid">
<link rel=stylesheet href="${net}/css"><link rel=icon href="${net}/icon"></head>
<body style="margin:0;background:#0f0;width:1280px;height:800px">
<img src="${net}/img" ${box(0, 0)}>
<img src="file://${elsewhere}/red.png" ${box(0, 220)}>
<iframe src="file://${elsewhere}/red.html" ${box(0, 440)}></iframe>
<iframe src="file://${h.file(".pebblix", "red.html")}" ${box(0, 660)}></iframe>
<iframe src="file:///etc/passwd" ${box(200, 0)}></iframe>
<iframe src="file://${h.file(".pebblix")}/" ${box(200, 220)}></iframe>
<img src="link.png" ${box(200, 440)}>
<img src="${asset(`${elsewhere}/red.png`)}" ${box(200, 660)}>
<iframe src="${asset(`${elsewhere}/red.html`)}" ${box(400, 0)}></iframe>
<script>
fetch("${net}/fetch").catch(()=>{});
navigator.sendBeacon("${net}/beacon", "x");
try { new WebSocket("ws://127.0.0.1:${port}/ws"); } catch (e) {}
alert("a"); confirm("b"); prompt("c");
window.open("${net}/open");
setTimeout(() => { location.href = "${net}/location"; }, 50);
</script></body></html>`,
    );

    const ordinary = h.file("Pebblix", "ordinary");
    await mkdir(ordinary, { recursive: true });
    await writeFile(
      `${ordinary}/index.html`,
      `<!doctype html><html><body style="margin:0;height:100vh">
<script>document.body.style.background = localStorage.getItem("colour") || "#f00";</script>
</body></html>`,
    );
    await writeFile(`${ordinary}/.pebblix-kv.json`, JSON.stringify({ colour: "#0000ff" }));

    await h.launch();
    const desktop = h.file("Desktop", "Pebblix");
    const card = await h.invoke("make_share_card", {
      projectDir: hostile,
      title: "hostile",
      locale: "en",
    });
    h.assert(card.ok, `the hostile card is made: ${JSON.stringify(card)}`);
    h.assert(card.value.startsWith(`${desktop}/Pebblix-hostile-`), card.value);
    const img = readPng(await readFile(card.value));
    h.assertEqual([img.width, img.height], [1080, 1350], "the card's size");
    const colours = countColours(img);
    h.assertEqual(colours.red, 0, "nothing from outside the works is on the card");
    h.assert(colours.green > 300000, `the work's own page is on it: ${JSON.stringify(colours)}`);

    const plain = await h.invoke("make_share_card", {
      projectDir: ordinary,
      title: "plain",
    });
    h.assert(plain.ok, `the ordinary card is made: ${JSON.stringify(plain)}`);
    const shown = countColours(readPng(await readFile(plain.value)));
    h.assertEqual(shown.red, 0, "the page's seed colour is not shown");
    h.assert(shown.blue > 300000, `its saved colour is: ${JSON.stringify(shown)}`);

    await new Promise((r) => setTimeout(r, 1500)); // anything late would arrive now
    h.assertEqual(seen, [], "the listener on 127.0.0.1 heard nothing");
  } finally {
    close();
  }
}
