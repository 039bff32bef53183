// A share card of a work that hangs holds nothing else back: load_works and the page's other
// commands answer at once while it runs; the card ends at its deadline with the screenshot text,
// the app page untouched (its own web process never ended); and closing the program while a card
// hangs leaves no web process of it running.
import { mkdir, readlink, writeFile } from "node:fs/promises";

export default async function (h) {
  const spins = h.file("Pebblix", "spins");
  await mkdir(spins, { recursive: true });
  await writeFile(`${spins}/index.html`, "<html><body><script>for (;;) {}</script></body></html>");
  const b = await h.launch();

  await b.execute((dir) => {
    window.__e2eMark = "still the same page";
    window.__e2eCard = window.__PEBBLIX__
      .invoke("make_share_card", { projectDir: dir, title: "t" })
      .then(
        (value) => ({ ok: true, value }),
        (reason) => ({ ok: false, reason }),
      );
    window.__e2eCard.then((r) => (window.__e2eCardDone = r));
  }, spins);
  await new Promise((r) => setTimeout(r, 1500)); // the card's view is spinning by now
  const quick = await b.execute(async (dir) => {
    const t0 = performance.now();
    const works = await window.__PEBBLIX__.invoke("load_works", {});
    const page = await window.__PEBBLIX__.invoke("read_project_index", {
      projectDir: dir,
    });
    const history = await window.__PEBBLIX__.invoke("load_history_page", {
      offset: 0,
      limit: 5,
    });
    return {
      ms: performance.now() - t0,
      works: works.length,
      page: page.length > 0,
      history: Array.isArray(history),
    };
  }, spins);
  h.assert(quick.ms < 2000, `load_works and the others answered at once: ${quick.ms} ms`);
  h.assertEqual([quick.works, quick.page, quick.history], [1, true, true], "their answers");

  await h.waitFor(async () => b.execute(() => !!window.__e2eCardDone), 45000, "the card's answer");
  const done = await b.execute(() => window.__e2eCardDone);
  h.assertEqual(
    done,
    { ok: false, reason: { DbOp: "chrome 拍项目截图失败: 超时 20s, 已终止" } },
    "the card ends at its deadline",
  );
  h.assertEqual(
    await b.execute(() => window.__e2eMark),
    "still the same page",
    "the app page was never reloaded",
  );

  // Closing the program while a card hangs ends the card's web process with it.
  await b.execute((dir) => {
    window.__PEBBLIX__.invoke("make_share_card", {
      projectDir: dir,
      title: "t",
    });
  }, spins);
  await new Promise((r) => setTimeout(r, 1500));
  const webProcesses = async () => {
    const out = [];
    for (const pid of await h.homePids()) {
      try {
        if (/WebKitWebProcess/.test(await readlink(`/proc/${pid}/exe`))) out.push(pid);
      } catch {
        // gone
      }
    }
    return out;
  };
  h.assert((await webProcesses()).length >= 2, "the app page's and the card's web processes");
  await h.invoke("force_close").catch(() => {});
  await h.waitForExit(15000);
  await h.endSession();
  await h.waitFor(async () => (await webProcesses()).length === 0, 10000, "no web process left");
}
