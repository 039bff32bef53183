// A work's next page is served with the save made just before it without anything of the app
// page: here the app page's calls that could store a work's save are kept from the back end (and
// counted), and each step from one page of the work to the other right after a save is still
// served with that save, no page waiting for an answer of the app page.
import { mkdir, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery, page } from "../stage.mjs";

// Each page says when it arrived and shows the steps it was served with; its button saves and
// goes to the other page at once.
const step = (other) => `<button id="go">go</button> <span id="steps"></span><script>
document.getElementById("steps").textContent = localStorage.getItem("steps") || "0";
parent.postMessage({ e2eArrived: Date.now() }, "*");
document.getElementById("go").onclick = function () {
  localStorage.setItem("steps", String(Number(localStorage.getItem("steps") || 0) + 1));
  parent.postMessage({ e2eLeft: Date.now() }, "*");
  location.href = "${other}";
};
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/steps`, { recursive: true });
  await writeFile(`${root}/steps/index.html`, page("first", step("second.html")));
  await writeFile(`${root}/steps/second.html`, page("second", step("index.html")));

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.execute(() => {
    const e2e = (window.__e2e = { left: [], arrived: [], kept: 0 });
    window.addEventListener("message", (e) => {
      if (typeof e.data?.e2eLeft === "number") e2e.left.push(e.data.e2eLeft);
      if (typeof e.data?.e2eArrived === "number") e2e.arrived.push(e.data.e2eArrived);
    });
  });
  await openGallery(h, b);
  const card = '.gallery-card[title="steps"]';
  await h.waitFor(() => b.$(card).isExisting(), 15000, "the work's card");
  await b.$(card).click();
  await h.waitFor(async () => (await frameText(b, "#heading")) === "first", 15000, "first page");

  // The time from the save to the next page's arrival, as the frame's pages tell it, and the
  // steps the next page was served with.
  const go = async (to) => {
    const { arrived } = await b.execute(() => window.__e2e);
    await inFrame(b, async () => (await b.$("#go")).click());
    await h.waitFor(async () => (await frameText(b, "#heading")) === to, 30000, `the ${to} page`);
    await h.waitFor(
      async () => (await b.execute(() => window.__e2e.arrived.length)) > arrived.length,
      10000,
      `the ${to} page's arrival told`,
    );
    const e2e = await b.execute(() => window.__e2e);
    return { ms: e2e.arrived.at(-1) - e2e.left.at(-1), steps: await frameText(b, "#steps") };
  };
  const first = await go("second");
  h.assertEqual(first.steps, "1", "the second page served with the first step");

  // From now on, the app page's calls that store a work's save go nowhere and are never answered.
  await b.execute(() => {
    window.addEventListener(
      "pebblix-call",
      (e) => {
        const d = typeof e.detail === "string" ? e.detail : "";
        const members = d.slice(d.indexOf("\n", d.indexOf("\n") + 1) + 1);
        let cmd = "";
        try {
          cmd = JSON.parse(members).cmd;
        } catch {
          return;
        }
        if (typeof cmd === "string" && cmd.startsWith("kid_kv_")) {
          window.__e2e.kept++;
          e.stopImmediatePropagation();
        }
      },
      true,
    );
  });
  const steps = [];
  for (const to of ["first", "second", "first"]) steps.push(await go(to));
  h.log.push(`steps: ${[first, ...steps].map((s) => `${s.ms} ms`).join(", ")}\n`);
  h.assertEqual(
    steps.map((s) => s.steps),
    ["2", "3", "4"],
    "each page served with the save made just before it",
  );
  h.assertEqual(await b.execute(() => window.__e2e.kept), 0, "nothing of it through the app page");
  h.assert(
    !h.log.join("").includes("no answer of the page"),
    "no page waited on an answer of the app page",
  );
}
