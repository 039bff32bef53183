// A work's next page waits for the app page to store the saves made before it, but not for
// ever: here the app page's calls that store the work's saves are kept from the back end, so the
// answer "saves stored" never comes, and the next page must still come within the shell's bound
// (a second), not the page's own later one. Both steps go from one page of the work to the other
// right after a save; the first, answered, is the measure of how long a step takes here.
import { mkdir, writeFile } from "node:fs/promises";
import { frameText, inFrame, openGallery, page } from "../stage.mjs";

// Each page says when it arrived; its button saves and goes to the other page at once.
const step = (other) => `<button id="go">go</button><script>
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

  // The time from the save to the next page's arrival, as the frame's pages tell it.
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
    return e2e.arrived.at(-1) - e2e.left.at(-1);
  };
  const answered = await go("second");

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
  const unanswered = await go("first");
  h.log.push(`a step with its save stored: ${answered} ms; with no answer: ${unanswered} ms\n`);
  h.assert(
    (await b.execute(() => window.__e2e.kept)) > 0,
    "the step's save never reached the back end",
  );
  h.assert(
    unanswered - answered < 3000,
    `the next page came ${unanswered} ms after a save that was never stored (${answered} ms ` +
      "with its save stored): the page waited past the one-second bound",
  );
  h.assert(
    h.log.join("").includes("a work's next page waits for its saves: no answer of the page"),
    "the shell says it let the page go without the answer",
  );
}
