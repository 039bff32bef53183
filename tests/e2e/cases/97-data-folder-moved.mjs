// One window whatever becomes of the data folder while the first runs: renamed, replaced by an
// empty folder, deleted. Each time a second start finds the first (at the home's name, outside
// the data folder), brings its window forward and ends with 0, with no window of its own, and
// makes no data folder where there is none.
import { access, mkdir, readdir, rename, rm } from "node:fs/promises";
import { startBeside, visibleWindows } from "../desktop.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const exists = (p) =>
  access(p).then(
    () => true,
    () => false,
  );

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await h.waitFor(async () => (await b.$(".chat textarea")).isExisting(), 20000, "the chat");
  const [first] = await h.programPids();
  const data = h.file(".pebblix");
  const moved = h.file(".pebblix-moved");
  const windows = visibleWindows(h).length;
  const changes = [
    ["renamed", async () => rename(data, moved), false],
    [
      "replaced by an empty folder",
      async () => {
        await rename(data, moved);
        await mkdir(data, { mode: 0o700 });
      },
      true,
    ],
    ["deleted", async () => rm(data, { recursive: true }), false],
  ];
  for (const [what, change, folderAfter] of changes) {
    // The first's own folder back at the name, in place of what the row before left there.
    if (await exists(moved)) {
      await rm(data, { recursive: true, force: true });
      await rename(moved, data);
    }
    const logged = h.log.join("").length;
    await change();
    const before = folderAfter ? await readdir(data) : [];
    const second = startBeside(h, h.binary);
    await Promise.race([second.ended, sleep(90000)]);
    h.assertEqual(second.exitCode, 0, `${what}: the second ends with 0: ${second.err}`);
    h.assert(second.err.includes("窗口已带到前面"), `${what}: it was answered: ${second.err}`);
    h.assert(
      h.log.join("").slice(logged).includes("把窗口带到前面"),
      `${what}: the first brought its window forward`,
    );
    h.assertEqual(visibleWindows(h, second.process.pid).length, 0, `${what}: no window of its own`);
    h.assertEqual(visibleWindows(h, first).length, 1, `${what}: the first's one window`);
    h.assertEqual(visibleWindows(h).length, windows, `${what}: no second window came up`);
    h.assertEqual((await h.programPids()).length, 1, `${what}: one program for the home`);
    h.assertEqual(await exists(data), folderAfter, `${what}: no data folder was made`);
    if (folderAfter)
      h.assertEqual(
        (await readdir(data)).join(","),
        before.join(","),
        `${what}: the folder there now is as it was`,
      );
  }
  h.assert((await h.invoke("load_works")).ok, "the first still answers its page");
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(20000);
  await h.endSession();
}
