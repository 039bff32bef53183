// A way out while a work's dialog waits for the child: the program answers it as a Cancel would
// (a prompt gets null), so the page is let go as on any close, its pagehide handler's save is
// stored, and the program ends at once rather than after its bound.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { nextWorkDialog } from "../desktop.mjs";
import { openGallery, page } from "../stage.mjs";

export default async function (h) {
  const dir = h.file("Pebblix", "asking");
  await mkdir(dir, { recursive: true });
  await writeFile(
    `${dir}/index.html`,
    page(
      "asking",
      `<script>
        var answer = "none";
        window.addEventListener("pagehide", function () { localStorage.setItem("answer", String(answer)); });
        setTimeout(function () { answer = prompt("Your name?", "Kibo"); }, 300);
      </script>`,
    ),
  );
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openGallery(h, b);
  await b.$('.gallery-card[title="asking"]').click();
  await nextWorkDialog(h, "asking", undefined, "the work's prompt");

  const [pid] = await h.programPids();
  process.kill(pid, "SIGTERM");
  await h.waitForExit(20000);
  const saved = JSON.parse(await readFile(`${dir}/.pebblix-kv.json`, "utf8"));
  h.assertEqual(saved, { answer: "null" }, "the prompt answered as cancelled, the save stored");
  h.assert(
    !h.log.join("").includes("no answer of the page within"),
    "the page let go without the bound",
  );
}
