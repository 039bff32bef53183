// A name cut inside an emoji is kept as the page's own encoders keep it (U+FFFD in place of the
// lone half), key and value, and reads back so after a reload. A store linked to a file in its
// own folder is read through the link and its first save keeps every value; one linked out of
// the folder reads as empty.
import { lstat, mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import { frameText, page } from "../stage.mjs";

// The first load saves, then reloads; the second shows what it reads.
const odd = `<pre id="out"></pre><script>
if (!localStorage.getItem("saved")) {
  localStorage.setItem("name", "Mia\\u{1F600}".slice(0, 4));
  localStorage.setItem("k\\ud800", "v\\udc00w");
  localStorage.setItem("saved", "1");
  location.reload();
} else {
  document.getElementById("out").textContent = JSON.stringify([
    localStorage.getItem("name"), localStorage.getItem("k\\ufffd"), localStorage.getItem("k\\ud800"),
  ]);
}
</script>`;
const linked = `<pre id="out"></pre><script>
if (!localStorage.getItem("seen")) {
  localStorage.setItem("seen", "1");
  location.reload();
} else {
  document.getElementById("out").textContent = JSON.stringify([localStorage.getItem("lvl"),
    localStorage.getItem("SECRET"), localStorage.getItem("seen")]);
}
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/odd`, { recursive: true });
  await writeFile(`${root}/odd/index.html`, page("odd", odd));
  await mkdir(`${root}/linked`, { recursive: true });
  await writeFile(`${root}/linked/index.html`, page("linked", linked));
  await writeFile(`${root}/linked/save.json`, JSON.stringify({ lvl: "5" }));
  await symlink("save.json", `${root}/linked/.pebblix-kv.json`);
  await writeFile(h.file("secret.json"), JSON.stringify({ SECRET: "home" }));
  await mkdir(`${root}/outside`, { recursive: true });
  await writeFile(`${root}/outside/index.html`, page("outside", linked));
  await symlink(h.file("secret.json"), `${root}/outside/.pebblix-kv.json`);

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  const show = async (title, want) => {
    await b.$(".stage-gallery-btn").click();
    const card = `.gallery-card[title="${title}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${title} card`);
    await b.$(card).click();
    await h.waitFor(async () => (await frameText(b, "#out")) !== "", 15000, `${title} read back`);
    h.assertEqual(await frameText(b, "#out"), want, `${title}: what the reloaded page reads`);
  };
  await show("odd", JSON.stringify(["Mia\ufffd", "v\ufffdw", "v\ufffdw"]));
  await show("linked", JSON.stringify(["5", null, "1"]));
  await show("outside", JSON.stringify([null, null, "1"]));

  const [pid] = await h.programPids();
  process.kill(pid, "SIGTERM");
  await h.waitForExit(15000);
  await h.endSession();
  const stored = async (name) =>
    JSON.parse(await readFile(`${root}/${name}/.pebblix-kv.json`, "utf8"));
  h.assertEqual(
    JSON.stringify(await stored("odd")),
    JSON.stringify({ "k\ufffd": "v\ufffdw", name: "Mia\ufffd", saved: "1" }),
    "the odd texts as stored",
  );
  h.assertEqual(
    JSON.stringify([
      await stored("linked"),
      (await lstat(`${root}/linked/.pebblix-kv.json`)).isFile(),
    ]),
    JSON.stringify([{ lvl: "5", seen: "1" }, true]),
    "the linked store: a file of its own, every value kept",
  );
  h.assertEqual(
    JSON.stringify([
      await stored("outside"),
      JSON.parse(await readFile(h.file("secret.json"), "utf8")),
    ]),
    JSON.stringify([{ seen: "1" }, { SECRET: "home" }]),
    "the store linked out: replaced, the file it named untouched",
  );
}
