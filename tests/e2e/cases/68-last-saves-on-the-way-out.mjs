// What a work saves as it goes (in pagehide and beforeunload) is kept on every way out: through
// the close the page confirms, and through SIGTERM. A work that hangs as it goes holds the window
// no more than a moment.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { frameText, openGallery, page } from "../stage.mjs";

const bye = `<p id="n"></p><script>
var n = Number(localStorage.bye || 0);
document.getElementById("n").textContent = String(n);
addEventListener("beforeunload", function () { localStorage.left = "yes " + (n + 1); });
addEventListener("pagehide", function () { localStorage.bye = n + 1; });
</script>`;
const stuck = `<p id="n">stuck</p><script>
addEventListener("pagehide", function () { for (;;) {} });
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  for (const [name, body] of [
    ["bye", bye],
    ["stuck", stuck],
  ]) {
    await mkdir(`${root}/${name}`, { recursive: true });
    await writeFile(`${root}/${name}/index.html`, page(name, body));
  }
  const store = async () => {
    try {
      return JSON.parse(await readFile(`${root}/bye/.pebblix-kv.json`, "utf8"));
    } catch {
      return null;
    }
  };
  const open = async (title, shown) => {
    const b = await h.launch({ env: { LANGUAGE: "en" } });
    await openGallery(h, b);
    const card = `.gallery-card[title="${title}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${title} card`);
    await b.$(card).click();
    await h.waitFor(async () => (await frameText(b, "#n")) === shown, 15000, `${title} shown`);
    return b;
  };
  const signal = async (name) => {
    const [pid] = await h.programPids();
    process.kill(pid, name);
  };

  const ways = [
    // The title bar's close: close_request, then the page's force_close.
    [
      "the confirmed close",
      (b) => b.execute(() => window.__PEBBLIX__.window.close()).catch(() => {}),
    ],
    ["SIGTERM", () => signal("SIGTERM")],
  ];
  for (const [i, [way, close]] of ways.entries()) {
    const b = await open("bye", String(i));
    await close(b);
    await h.waitForExit(15000);
    await h.endSession();
    h.assertEqual(
      JSON.stringify(await store()),
      JSON.stringify({ bye: String(i + 1), left: `yes ${i + 1}` }),
      `the saves made on the way out, through ${way}`,
    );
  }

  await open("stuck", "stuck");
  const from = h.log.join("").length;
  const asked = Date.now();
  await signal("SIGTERM");
  await h.waitForExit(15000);
  await h.endSession();
  h.assert(
    h.log.join("").slice(from).includes("the closing window lets go of the work: no answer"),
    "the hung work let go of at the bound",
  );
  h.log.push(`a hung work's window went ${Date.now() - asked} ms after SIGTERM\n`);
}
