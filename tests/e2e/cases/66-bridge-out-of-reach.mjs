// The bridge's handler lives in a script world of its own: a work on the stage finds no
// `window.webkit` at all, and its flood (60 messages of 32 MiB through any handler it could
// find, forged calls on its own document, bridge-shaped messages to the top window) leaves the
// program's peak memory and load_works as they were, and runs no command. The largest real call
// (a 5 MiB picture as Base64) still goes through; a text over the bridge's bound is answered with
// an error and runs nothing.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { frameText, openGallery, page } from "../stage.mjs";

const flood = `<p id="state">waiting</p><script>
var out = { webkit: typeof window.webkit, handlers: [], parentDocument: "blocked", posted: 0 };
try { out.parentDocument = typeof parent.document.dispatchEvent; } catch (e) {}
var handlers = (window.webkit && window.webkit.messageHandlers) || {};
for (var name in handlers) out.handlers.push(name);
var big = "x".repeat(32 << 20);
var call = JSON.stringify({ cmd: "write_debug_log", args: { context: "from-frame", prompt: "", raw: "" } });
for (var i = 0; i < 60; i++) {
  var h = handlers.pebblix;
  if (h) { h.postMessage({ t: "", k: "invoke", m: big }).catch(function () {}); out.posted++; }
  document.dispatchEvent(new CustomEvent("pebblix-call", { detail: i + "\\ninvoke\\n" + call }));
}
for (var j = 0; j < 4; j++)
  parent.postMessage({ k: "invoke", cmd: "write_debug_log", m: big,
                       args: { context: "from-frame", prompt: "", raw: "" } }, "*");
document.getElementById("state").textContent = JSON.stringify(out);
</script>`;

// Peak resident memory of a process, in KiB.
const peakKiB = async (pid) => {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
};

export default async function (h) {
  const dir = h.file("Pebblix", "flood");
  await mkdir(dir, { recursive: true });
  await writeFile(`${dir}/index.html`, page("flood", flood));
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const [pid] = await h.programPids();
  const works = await h.invoke("load_works");
  h.assert(works.ok && works.value.length === 1, `load_works: ${JSON.stringify(works)}`);
  const before = await peakKiB(pid);

  await openGallery(h, b);
  await (await b.$(`.gallery-card[title="flood"]`)).click();
  await h.waitFor(
    async () => (await frameText(b, "#state"))?.startsWith("{"),
    60000,
    "the work's flood done",
  );
  const report = JSON.parse(await frameText(b, "#state"));
  h.assertEqual(
    report,
    { webkit: "undefined", handlers: [], parentDocument: "blocked", posted: 0 },
    "no handler, no window.webkit and no way into the top document from the frame",
  );
  const after = await h.invoke("load_works");
  h.assertEqual(after, works, "load_works as it was");
  const grown = (await peakKiB(pid)) - before;
  h.assert(grown < 64 * 1024, `the program's peak memory grew by ${grown} KiB`);
  const log = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8").catch(() => "");
  h.assert(!log.includes("from-frame"), "no command of the frame ran");

  // The app page's own calls: a 5 MiB picture, then a text past the bound.
  const sizes = await b.execute(async () => {
    const bytes = new Uint8Array(5 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) & 0xff;
    const dataBase64 = await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result).split(",")[1]);
      r.readAsDataURL(new Blob([bytes]));
    });
    const args = { dataBase64, filename: "big.png" };
    const text = JSON.stringify({ cmd: "save_image_attachment", args });
    const saved = await window.__PEBBLIX__.invoke("save_image_attachment", args).then(
      (v) => ({ ok: true, v }),
      (e) => ({ ok: false, e }),
    );
    const over = await window.__PEBBLIX__
      .invoke("write_debug_log", {
        context: "over-the-bound",
        prompt: "y".repeat(16 * 1024 * 1024),
        raw: "",
      })
      .then(
        (v) => ({ ok: true, v }),
        (e) => ({ ok: false, e }),
      );
    return { chars: text.length, saved, over };
  });
  console.log(`      the largest real call: ${sizes.chars} characters`);
  h.assert(sizes.saved.ok, `the 5 MiB picture is saved: ${JSON.stringify(sizes.saved)}`);
  h.assert(
    !sizes.over.ok && /^bridge message longer than \d+ characters$/.test(sizes.over.e?.DbOp),
    `a text over the bound is refused: ${JSON.stringify(sizes.over)}`,
  );
  const log2 = await readFile(h.file(".config", "pebblix", "debug.log"), "utf8").catch(() => "");
  h.assert(!log2.includes("over-the-bound"), "the call over the bound did not run");
  h.assert((await h.invoke("load_works")).ok, "the bridge still answers");
}
