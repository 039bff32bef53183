// The built-in game pages in the real engine: stored through create_instant_project (policy and
// shim added), each runs in a sandboxed frame and draws its first screen; the times table's save
// is stored through the shim; math blitz takes keypad and keyboard answers without a keypad key
// keeping the focus (an Enter after a keypad tap must not press that key again).
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import { pressKeys } from "../harness.mjs";
import { storedValues } from "../stage.mjs";

const frontend = fileURLToPath(new URL("../../../frontend/", import.meta.url));

async function gamePages(locale) {
  const { stdout } = await promisify(execFile)("node", ["scripts/game-pages.mjs", locale], {
    cwd: frontend,
    maxBuffer: 8 << 20,
  });
  return JSON.parse(stdout);
}

/** Opens a stored game in a sandboxed frame of the window; resolves once its shim reports. */
async function openGame(b, pageUrlPath) {
  return b.executeAsync((path, done) => {
    document.getElementById("game")?.remove();
    window.__gameMessages = [];
    const f = document.createElement("iframe");
    f.id = "game";
    f.setAttribute("sandbox", "allow-scripts");
    f.style.cssText =
      "position:fixed;inset:0;width:100%;height:100%;z-index:99;border:0;background:#fff";
    f.src = window.__PEBBLIX__.convertFileSrc(path) + "?t=" + Date.now();
    const timer = setTimeout(() => done("no message"), 8000);
    window.addEventListener("message", (e) => {
      if (e.source !== f.contentWindow) return;
      window.__gameMessages.push(e.data);
      if (e.data && e.data.type === "pebblix_iframe") {
        clearTimeout(timer);
        done("loaded");
      }
    });
    document.body.appendChild(f);
  }, pageUrlPath);
}

export default async function (h) {
  const pages = await gamePages("en");
  const b = await h.launch();

  const firstScreen = {
    multiply: async () =>
      /^\d+ × \d+ = \?$/.test(await b.$("#question").getText()) &&
      (await b.$$("#options > button.opt")).length === 4,
    mathblitz: async () =>
      (await b.$("#home").isDisplayed()) && (await b.$$("button.diff")).length === 3,
    memflip: async () => (await b.$$("#grid > .cell")).length === 16,
    reading: async () => (await b.$$(".tile")).length === 7,
  };

  for (const [key, html] of Object.entries(pages)) {
    const made = await h.invoke("create_instant_project", { name: key, html });
    h.assert(made.ok, `${key} stored: ${JSON.stringify(made.reason)}`);
    // The frame goes only to the work the app page says it shows.
    const shown = await h.invoke("set_shown_work", { folder: made.value.project_url });
    h.assert(shown.ok, `${key} shown: ${JSON.stringify(shown.reason)}`);
    h.assertEqual(
      await openGame(b, `${made.value.project_url}/index.html`),
      "loaded",
      `${key} runs`,
    );
    await b.switchFrame(await b.$("#game"));
    await h.waitFor(firstScreen[key], 15000, `${key}'s first screen`);

    if (key === "multiply") {
      const [x, y] = (await b.$("#question").getText()).match(/\d+/g).map(Number);
      for (const o of await b.$$("#options > button.opt")) {
        if (Number(await o.getText()) === x * y) {
          await o.click();
          break;
        }
      }
      h.assertEqual(await b.$("#stat-score").getText(), "10", "one right answer scores 10");
    }

    if (key === "mathblitz") {
      await b.$("#start").click();
      const field = () => b.$("#input").getValue();
      const score = () => b.$("#stat-score").getText();
      const answer = async () => {
        const [l, op, r] = (await b.$("#question").getText()).split(" ");
        return String(op === "+" ? Number(l) + Number(r) : Number(l) - Number(r));
      };
      const tap = async (k) => b.$(`#keypad > button.key[data-key="${k}"]`).click();

      for (const d of await answer()) await tap(d);
      await tap("ok");
      h.assertEqual([await score(), await field()], ["1", ""], "an answer on the keypad");

      await pressKeys(b, [...(await answer()), "Enter"]);
      h.assertEqual([await score(), await field()], ["2", ""], "an answer on the keyboard");

      for (const d of await answer()) await tap(d);
      await b.keys(["Enter"]);
      h.assertEqual(
        [await score(), await field()],
        ["3", ""],
        "keypad digits, then Enter: counted once, no digit carried into the next question",
      );
      const focused = await b.execute(
        () => document.activeElement && document.activeElement.className,
      );
      h.assert(
        focused !== "key" && focused !== "key ok",
        `no keypad key holds the focus (${focused})`,
      );
    }

    await b.switchToParentFrame();
    if (key === "multiply")
      await h.waitFor(
        async () => (await storedValues(made.value.project_url))?.["pebblix-multiply-v1"] === "10",
        10000,
        "the best score stored through the shim",
      );
  }
}
