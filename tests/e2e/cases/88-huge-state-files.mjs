// State files far past any real size cost no more than a small one: with a 100 MB pins.json
// (33 million ids) the works still come, a pin is refused and the file kept whole, and a 100 MB
// memory.md reads as no memory; the program's peak memory hardly grows while it answers.
import { mkdir, open, readFile, stat, truncate, writeFile } from "node:fs/promises";
import { page } from "../stage.mjs";

const PINS_BYTES = 100 * 1000 * 1000;

async function writeHugePins(path) {
  const chunk = Buffer.from("-1,".repeat(1 << 18));
  const f = await open(path, "w");
  try {
    await f.write('{"pinned_ids":[');
    for (let n = 0; n < Math.ceil(PINS_BYTES / chunk.length); n++) await f.write(chunk);
    await f.write("-1]}");
  } finally {
    await f.close();
  }
}

async function peakKiB(h) {
  const [pid] = await h.programPids();
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
}

// The answer, or a failure once `ms` have passed without one.
function within(h, ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export default async function (h) {
  await mkdir(h.file("Pebblix", "w"), { recursive: true });
  await writeFile(h.file("Pebblix", "w", "index.html"), page("w"));
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(
    async () => (await b.$(".stage-gallery-btn")).isEnabled(),
    30000,
    "the works listed",
  );
  const first = await h.invoke("load_works");
  h.assert(first.ok && first.value.length === 1, `one work (${JSON.stringify(first)})`);
  const id = first.value[0].id;

  const pins = h.file(".pebblix", "pins.json");
  await writeHugePins(pins);
  const memory = h.file(".pebblix", "memory.md");
  await writeFile(memory, "- (2025-03-01 09:30 UTC) likes cats\n");
  await truncate(memory, PINS_BYTES);
  const before = await peakKiB(h);

  const works = await within(h, 15000, "load_works", h.invoke("load_works"));
  h.assert(works.ok, `load_works answers (${JSON.stringify(works).slice(0, 200)})`);
  h.assertEqual(
    works.value.map((w) => [w.id, w.pinned]),
    [[id, false]],
    "the work, read as unpinned",
  );
  const pin = await within(h, 15000, "toggle_pin", h.invoke("toggle_pin", { id }));
  h.assert(
    !pin.ok && JSON.stringify(pin.reason).includes("pins.json 超过 1048576 bytes 的上限"),
    `the pin is refused (${JSON.stringify(pin)})`,
  );
  const memo = await within(h, 15000, "read_memory", h.invoke("read_memory"));
  h.assert(memo.ok && memo.value === null, `memory.md reads as none (${JSON.stringify(memo)})`);

  const grown = (await peakKiB(h)) - before;
  h.assert(grown < 64 * 1024, `peak memory grew by ${grown} KiB`);
  h.assert((await stat(pins)).size > PINS_BYTES, "pins.json kept");
  h.assertEqual((await stat(memory)).size, PINS_BYTES, "memory.md kept");
  const head = Buffer.alloc(20);
  const f = await open(pins);
  await f.read(head, 0, 20, 0);
  await f.close();
  h.assertEqual(head.toString(), '{"pinned_ids":[-1,-1', "pins.json unchanged");
}
