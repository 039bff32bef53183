// The session index is a side index: a FIFO, a folder or a link to /dev/full at its path never
// stops the start. The window comes up, the commands answer, the odd thing is kept aside (a link
// as a link) and the index starts anew as a file of its own.
import { execFileSync } from "node:child_process";
import { lstat, mkdir, readFile, readdir, rm, symlink, writeFile } from "node:fs/promises";

const forms = [
  ["a FIFO", async (p) => execFileSync("mkfifo", [p])],
  [
    "a folder",
    async (p) => {
      await mkdir(p);
      await writeFile(`${p}/inside.txt`, "kept");
    },
  ],
  ["a link to /dev/full", async (p) => symlink("/dev/full", p)],
];

const kind = (st) =>
  st.isFIFO() ? "fifo" : st.isDirectory() ? "dir" : st.isSymbolicLink() ? "link" : "file";

export default async function (h) {
  const data = h.file(".pebblix");
  const index = `${data}/session_index.jsonl`;
  for (const [name, plant] of forms) {
    await rm(data, { recursive: true, force: true });
    await mkdir(data, { recursive: true });
    await plant(index);
    const planted = kind(await lstat(index));

    const b = await h.launch({ env: { LANGUAGE: "en" } });
    await h.waitFor(
      async () => (await b.$(".chat textarea")).isExisting(),
      30000,
      `${name}: the chat`,
    );
    const history = await h.invoke("load_history_page", {
      offset: 0,
      limit: 5,
    });
    h.assert(history.ok, `${name}: history answers: ${JSON.stringify(history)}`);
    h.assert((await h.invoke("load_works")).ok, `${name}: the gallery answers`);
    h.assert(!(await b.$(".error-card").isExisting()), `${name}: no card`);

    const kept = (await readdir(data)).filter((n) => n.startsWith("session_index.jsonl.broken-"));
    h.assertEqual(kept.length, 1, `${name}: kept aside (${kept})`);
    h.assertEqual(kind(await lstat(`${data}/${kept[0]}`)), planted, `${name}: kept as it was`);
    h.assertEqual(kind(await lstat(index)), "file", `${name}: a new index`);
    const line = JSON.parse((await readFile(index, "utf8")).trim());
    h.assertEqual(line.thread_id, "main", `${name}: the new index has the thread's line`);

    await h.invoke("force_close", {}).catch(() => {});
    await h.waitForExit(20000);
    await h.endSession();
  }
}
