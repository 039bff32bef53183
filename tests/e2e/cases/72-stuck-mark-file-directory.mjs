// ~/.pebblix/stuck_works.json is a directory: the mark cannot go into it. The program sets it
// aside (kept whole beside it) and writes the file anew, so the spinning work's mark holds: after
// a restart the work is listed as stuck and is not on the stage.
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import {
  count,
  restart,
  setAsideMarks,
  sleep,
  spinThroughTurn,
  waitForHistoryAndWorks,
} from "../recovery.mjs";

const ASK = "make a spinner";

export default async function (h) {
  const marksFile = h.file(".pebblix", "stuck_works.json");
  await mkdir(`${marksFile}/inside`, { recursive: true, mode: 0o700 });
  await writeFile(`${marksFile}/inside/note`, "kept");
  const { b, folder } = await spinThroughTurn(h, ASK);
  await h.waitFor(async () => count(h, "→ page loaded") === 2, 40000, "the page to load again");
  h.assert(!h.log.join("").includes("卡住的作品没能记下"), "the mark was kept");
  const marks = JSON.parse(await readFile(marksFile, "utf8"));
  h.assertEqual(
    marks.stuck.map((m) => m.folder),
    [folder],
    "the file written anew holds the mark",
  );
  const aside = await setAsideMarks(h);
  h.assertEqual(aside.length, 1, "one set aside");
  h.assert((await stat(h.file(".pebblix", aside[0]))).isDirectory(), "the directory set aside");
  h.assertEqual(
    await readFile(h.file(".pebblix", aside[0], "inside", "note"), "utf8"),
    "kept",
    "with what it held",
  );

  const b2 = await restart(h);
  await waitForHistoryAndWorks(h, b2, ASK, 1);
  const listed = await h.invoke("load_works");
  h.assertEqual(
    listed.value.map((w) => [w.title, w.stuck]),
    [["e2e spin", true]],
    "the work is listed, marked",
  );
  await sleep(1000); // a pick would have put it up by now
  h.assert(!(await b2.$("iframe.stage-frame").isExisting()), "the work is not on the stage");
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.endSession();
}
