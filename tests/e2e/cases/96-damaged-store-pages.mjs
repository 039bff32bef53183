// A state.db whose header is sound but one of whose table pages is damaged (overwritten as a disk
// fault would, the page found through dbstat): a damaged `threads` page is met by the start's own
// reads, a damaged `messages` page only by the check of every page once the window is up. Either
// way the window comes up with the store-broken card naming the kept file, the old file is kept
// whole, and the next start is an ordinary one.
import { execFileSync } from "node:child_process";
import { readFile, readdir, rm, writeFile } from "node:fs/promises";
import { seedHistory } from "../chat.mjs";
import { textOf } from "../stage.mjs";

const sql = (db, q) => execFileSync("sqlite3", [db, q], { encoding: "utf8" }).trim();

// Overwrites the nth leaf page of `table` with bytes no b-tree page holds.
async function damagePage(db, table, nth) {
  const size = Number(sql(db, "PRAGMA page_size;"));
  const page = Number(
    sql(
      db,
      `SELECT pageno FROM dbstat WHERE name = '${table}' AND pagetype = 'leaf' ` +
        `ORDER BY pageno LIMIT 1 OFFSET ${nth};`,
    ),
  );
  if (!(page > 0)) throw new Error(`no leaf ${nth} of ${table}`);
  const bytes = await readFile(db);
  for (let i = 0; i < size; i++) bytes[(page - 1) * size + i] = (i * 131 + 7) & 0xff;
  await writeFile(db, bytes);
}

const close = async (h) => {
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
};

const logText = (h) => h.log.join("");

// The folder's files, without the lock and the socket of the program that runs for the home.
const lasting = async (dir) =>
  (await readdir(dir)).filter((n) => !n.startsWith("instance.")).sort();

export default async function (h) {
  const data = h.file(".pebblix");
  const db = `${data}/state.db`;
  const forms = [
    ["threads", 0, "the start's reads"],
    ["messages", 1, "the check after the window is up"],
  ];
  for (const [table, nth, where] of forms) {
    await rm(data, { recursive: true, force: true });
    await seedHistory(h, 80, 1_700_000_000, 100);
    await damagePage(db, table, nth);
    const planted = (await readFile(db)).toString("base64");
    const logged = logText(h).length;

    let b = await h.launch({ env: { LANGUAGE: "en" } });
    await h.waitFor(
      async () =>
        (await b.$(".error-title").isExisting()) &&
        (await textOf(b, ".error-title")) === "Your old chats wouldn't open",
      30000,
      `${table}: the store-broken card (${where})`,
    );
    const kept = (await readdir(data)).filter((n) => /^state\.db\.broken-\d{8}T\d{6}Z$/.test(n));
    h.assertEqual(kept.length, 1, `${table}: one file set aside (${kept})`);
    const keptPath = `${data}/${kept[0]}`;
    h.assertEqual(
      (await readFile(keptPath)).toString("base64"),
      planted,
      `${table}: the old file is kept whole`,
    );
    const detail = await b.execute(() => document.querySelector(".error-raw pre")?.textContent);
    h.assertEqual(
      detail?.split("\n"),
      ["The old conversation file was kept here:", keptPath],
      `${table}: the parent detail names the kept file`,
    );
    h.assertEqual(await b.$$(".error-card").length, 1, `${table}: one card`);
    if (table === "messages")
      h.assert(
        logText(h).slice(logged).includes("state.db 有损坏的页"),
        `${table}: found by the check`,
      );
    const history = await h.invoke("load_history_page", {
      offset: 0,
      limit: 5,
    });
    h.assert(history.ok, `${table}: the new store answers: ${JSON.stringify(history)}`);
    h.assertEqual(history.value.length, 0, `${table}: the new store is empty`);
    h.assertEqual(sql(db, "PRAGMA quick_check;"), "ok", `${table}: a sound new store`);
    await close(h);

    // The next start: no card, nothing else set aside.
    const after = await lasting(data);
    const second = logText(h).length;
    b = await h.launch();
    await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
    h.assert((await h.invoke("load_works")).ok, `${table}: the second start answers`);
    await h.waitFor(
      async () => logText(h).slice(second).includes("state.db 检查完好"),
      30000,
      `${table}: the second start's check`,
    );
    h.assert(!(await b.$(".error-card").isExisting()), `${table}: no card on the second start`);
    h.assertEqual(await lasting(data), after, `${table}: nothing moved`);
    await close(h);
  }
}
