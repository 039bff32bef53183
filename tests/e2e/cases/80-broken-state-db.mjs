// A state.db that is no database (random bytes, a header only, a directory in its place) is kept
// beside a new store: the window comes up with one card whose parent detail names the kept file,
// the old file is whole, and the next start is an ordinary one.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdir, readFile, readdir, rm, stat, writeFile } from "node:fs/promises";
import { textOf } from "../stage.mjs";

const forms = [
  ["random bytes", async (p) => writeFile(p, randomBytes(64 * 1024))],
  [
    "a header only",
    async (p, h) => {
      const source = h.file("source.db");
      execFileSync("sqlite3", [source, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"]);
      await writeFile(p, (await readFile(source)).subarray(0, 100));
    },
  ],
  [
    "a directory",
    async (p) => {
      await mkdir(p);
      await writeFile(`${p}/inside.txt`, "kept");
    },
  ],
];

// What lies at a path: bytes of a file, or the files of a folder.
async function contents(p) {
  if ((await stat(p)).isDirectory()) {
    const out = {};
    for (const name of await readdir(p)) out[name] = (await readFile(`${p}/${name}`)).toString();
    return JSON.stringify(out);
  }
  return (await readFile(p)).toString("base64");
}

const close = async (h) => {
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
};

// The folder's files, without the lock and the socket of the program that runs for the home.
const lasting = async (dir) =>
  (await readdir(dir)).filter((n) => !n.startsWith("instance.")).sort();

export default async function (h) {
  const data = h.file(".pebblix");
  const db = `${data}/state.db`;
  await mkdir(data, { recursive: true });
  for (const [name, plant] of forms) {
    await rm(db, { recursive: true, force: true });
    await plant(db, h);
    const planted = await contents(db);
    const before = new Set(await readdir(data));

    let b = await h.launch({ env: { LANGUAGE: "en" } });
    await h.waitFor(async () => (await b.$(".error-card")).isExisting(), 20000, `${name}: card`);
    const kept = (await readdir(data)).filter((n) => !before.has(n) && n.includes(".broken-"));
    h.assertEqual(kept.length, 1, `${name}: one file set aside (${kept})`);
    h.assert(/^state\.db\.broken-\d{8}T\d{6}Z(-\d+)?$/.test(kept[0]), `${name}: ${kept[0]}`);
    const keptPath = `${data}/${kept[0]}`;
    h.assertEqual(await contents(keptPath), planted, `${name}: the old file is kept whole`);
    h.assertEqual(
      [await textOf(b, ".error-title"), await textOf(b, ".error-tip")],
      [
        "Your old chats wouldn't open",
        "Kibo started a fresh notebook — the old one is kept, and nothing you made was touched",
      ],
      `${name}: the card in the child's words`,
    );
    h.assertEqual(
      await b.execute(() => document.querySelector(".error-raw pre")?.textContent),
      `The old conversation file was kept here:\n${keptPath}`,
      `${name}: the parent detail names the kept file`,
    );
    h.assertEqual(await b.$$(".error-card").length, 1, `${name}: one card`);
    const head = (await readFile(db)).subarray(0, 16).toString("latin1");
    h.assertEqual(head, "SQLite format 3\0", `${name}: a new store in its place`);
    const history = await h.invoke("load_history_page", { offset: 0, limit: 5 });
    h.assert(history.ok, `${name}: the new store answers: ${JSON.stringify(history)}`);
    await close(h);

    // The next start: no card, nothing else set aside.
    const after = await lasting(data);
    b = await h.launch();
    await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
    const loaded = await h.invoke("load_works");
    h.assert(loaded.ok, `${name}: the second start answers`);
    h.assert(!(await b.$(".error-card").isExisting()), `${name}: no card on the second start`);
    h.assertEqual(await lasting(data), after, `${name}: nothing moved on the second start`);
    await close(h);
  }
}
