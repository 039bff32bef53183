// The first keeps its socket at its name: deleted, replaced by a regular file or by another socket
// (one that listens and never answers) while the first runs, it is made again by the first at
// once and answers there, and a later start brings the first window forward without waiting for
// it and without a dialog. What stood at the name that was no socket is kept aside; a folder left
// where the first once made its new sockets (`instance.next`) is in nobody's way, and stays.
import { createConnection, createServer } from "node:net";
import { mkdir, readdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import { isOfType, startBeside, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A socket that accepts and never answers, put at `path` in place of what is there. */
async function silentSocket(path) {
  const tmp = `${path}.tmp`;
  const server = createServer(() => {});
  await new Promise((resolve, reject) => server.listen(tmp, resolve).once("error", reject));
  await rename(tmp, path);
  return server;
}

/** One request at the socket, as a second start makes it: what came back before it closed. */
function askAt(path) {
  return new Promise((resolve) => {
    let got = "";
    const c = createConnection(path);
    c.on("data", (d) => (got += d));
    c.on("end", () => resolve(got));
    c.on("error", (e) => resolve(`${got}(${e.code})`));
  });
}

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
  const [first] = await h.programPids();
  const data = h.file(".pebblix");
  const sock = `${data}/instance.sock`;
  const servers = [];
  await mkdir(`${data}/instance.next`);
  await writeFile(`${data}/instance.next/inside`, "left");
  const changes = [
    ["deleted", async () => rm(sock)],
    [
      "replaced by a regular file",
      async () => {
        await writeFile(`${sock}.tmp`, "a file");
        await rename(`${sock}.tmp`, sock);
      },
    ],
    ["replaced by a socket that never answers", async () => servers.push(await silentSocket(sock))],
    ["deleted again", async () => rm(sock)],
  ];
  try {
    for (const [what, change] of changes) {
      const logged = h.log.join("").length;
      await change();
      // A second start finds the first at the home's name too: the socket is asked on its own.
      await h.waitFor(
        async () => h.log.join("").slice(logged).includes("已重新监听"),
        60000,
        `${what}: the first listens again`,
      );
      h.assertEqual(await askAt(sock), "ok\n", `${what}: the first answers at its socket`);
      const second = startBeside(h, h.binary);
      let dialogs = 0;
      while (second.exitCode === null && Date.now() - second.began < 60000) {
        dialogs += visibleWindows(h, second.process.pid).filter((id) =>
          isOfType(h, id, "DIALOG"),
        ).length;
        await Promise.race([second.ended, sleep(100)]);
      }
      h.assertEqual(second.exitCode, 0, `${what}: the second ends with 0: ${second.err}`);
      h.assert(second.err.includes("窗口已带到前面"), `${what}: it was answered: ${second.err}`);
      h.assertEqual(dialogs, 0, `${what}: no dialog`);
      const since = h.log.join("").slice(logged);
      h.assert(since.includes("把窗口带到前面"), `${what}: the first brought its window forward`);
      h.assertEqual((await h.programPids()).length, 1, `${what}: one program`);
      h.assertEqual(visibleWindows(h, first).length, 1, `${what}: the first's one window`);
    }
    const kept = (await readdir(data)).filter((n) => n.startsWith("instance.sock.broken-"));
    h.assertEqual(kept.length, 1, `the regular file is kept aside: ${kept}`);
    h.assertEqual(await readFile(`${data}/${kept[0]}`, "utf8"), "a file", "as it was");
    h.assertEqual(
      await readFile(`${data}/instance.next/inside`, "utf8"),
      "left",
      "the folder left at instance.next is as it was",
    );
    h.assert((await h.invoke("load_works")).ok, "the first still answers its page");
  } finally {
    for (const s of servers) s.close();
  }
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
}
