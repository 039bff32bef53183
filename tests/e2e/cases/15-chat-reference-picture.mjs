// "@" and pictures as the child uses them: the picker puts a past work into the message and its
// page goes to the agent; a picture chosen in the file chooser, dropped on the input area or
// pasted from the clipboard shows above the input, is saved, named to the agent, and is gone
// once the reply came.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { fakeAgentRuns } from "../fake_agent.mjs";
import {
  bubbles,
  gate,
  isIdle,
  launchChat,
  makeWork,
  open,
  reply,
  textOf,
  typeAndSend,
  waitForValue,
} from "../chat.mjs";

// A 4 × 4 orange picture.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4n+0ORwzEcQDLchsRlZkDegAAAABJRU5ErkJggg==";
const PNG = Buffer.from(PNG_BASE64, "base64");

export default async function (h) {
  await makeWork(
    h,
    "20250101_robot",
    "Robot Dance",
    "<!doctype html><html><head><title>Robot</title></head><body><h1>Robot dance floor</h1></body></html>",
  );
  const pictures = h.file("pictures");
  await mkdir(pictures, { recursive: true });
  await writeFile(`${pictures}/sketch.png`, PNG);
  const runs = ["chosen", "dropped", "pasted"].map((name) => [
    gate(h, name),
    ...reply(`Got the ${name} one.`),
  ]);
  const b = await launchChat(h, runs);
  const input = await b.$(".chat textarea");

  // Each turn: the preview before the send, the picture's saved copy in the agent's message,
  // and no preview after the reply.
  // `exact`: the same bytes; else (through the clipboard, which draws the picture anew) a PNG of
  // the same size.
  const sendWithPicture = async (n, name, lines, exact = true) => {
    await h.waitFor(
      async () => (await textOf(b, ".attachment-preview .attachment-name")) === name,
      20000,
      `the preview of ${name}`,
    );
    h.assert(
      (await b.$(".attachment-preview img").getAttribute("src")).startsWith(
        "data:image/png;base64,",
      ),
      "the preview shows the picture",
    );
    await typeAndSend(b, lines);
    await h.waitFor(async () => (await fakeAgentRuns(h)).length > n, 20000, `agent run ${n}`);
    const message = (await fakeAgentRuns(h))[n].argv.at(-1);
    const saved = /图在: (.*)\n/.exec(message)?.[1];
    h.assert(saved, `the agent's message names the picture: ${message.slice(-400)}`);
    const copy = await readFile(saved);
    const samePicture = exact ? copy.equals(PNG) : copy.subarray(0, 24).equals(PNG.subarray(0, 24)); // signature, IHDR, width, height
    h.assert(samePicture, `the saved copy ${saved} is the picture: ${copy.toString("base64")}`);
    h.assert(
      await b.$(".attachment-preview").isExisting(),
      "the preview stays while the turn runs",
    );
    await open(h, ["chosen", "dropped", "pasted"][n]);
    await h.waitFor(
      async () => (await bubbles(b)).at(-1)?.[1].startsWith("Got the"),
      30000,
      "the reply",
    );
    await h.waitFor(() => isIdle(b), 10000, "the input to come free");
    h.assert(!(await b.$(".attachment-preview").isExisting()), "no preview after the reply");
    return message;
  };

  // "@" opens the picker; choosing the work puts its title in the message.
  await input.click();
  await input.addValue("Make it blue @");
  await h.waitFor(
    async () => (await textOf(b, ".ref-picker .ref-picker-name")) === "Robot Dance",
    20000,
    "the picker with the work",
  );
  await b.$(".ref-picker-item").click();
  await waitForValue(
    h,
    () => input.getValue(),
    "Make it blue @「Robot Dance」 ",
    10000,
    "the title inserted",
  );
  h.assert(!(await b.$(".ref-picker").isExisting()), "the picker closes");
  // The file chooser's input (hidden, as the chooser replaces it) takes the picture.
  await b.$(".attach-input").addValue(`${pictures}/sketch.png`);
  let message = await sendWithPicture(0, "sketch.png", ["please"]);
  h.assert(
    message.includes("Make it blue @「Robot Dance」 please"),
    `the message as typed: ${message.slice(0, 900)}`,
  );
  h.assert(message.includes("## 引用作品: 「Robot Dance」"), "the work's block");
  h.assert(
    message.includes("<h1>Robot dance floor</h1>"),
    `the work's page in its block: ${message.slice(0, 600)}`,
  );
  h.assertEqual(
    (await bubbles(b)).find(([r]) => r === "user"),
    ["user", "Make it blue @「Robot Dance」 please"],
    "the bubble shows what the child typed",
  );

  // A picture dropped on the input area, as the web view delivers a drop from a file manager.
  await b.execute((data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "drop.png", { type: "image/png" }));
    const area = document.querySelector(".input-area");
    for (const type of ["dragenter", "dragover", "drop"])
      area.dispatchEvent(
        new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }),
      );
  }, PNG_BASE64);
  message = await sendWithPicture(1, "drop.png", ["Use this one"]);

  // A picture copied elsewhere (the page stands in for the other program), pasted with Ctrl+V.
  await b.execute((data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    window.__copied = "pending";
    document.querySelector(".chat-header").addEventListener(
      "click",
      () => {
        const item = new ClipboardItem({ "image/png": new Blob([bytes], { type: "image/png" }) });
        navigator.clipboard.write([item]).then(
          () => (window.__copied = "ok"),
          (e) => (window.__copied = String(e)),
        );
      },
      { once: true },
    );
  }, PNG_BASE64);
  await b.$(".chat-header").click();
  await waitForValue(
    h,
    () => b.execute(() => window.__copied),
    "ok",
    10000,
    "the picture on the clipboard",
  );
  await input.click();
  await b.keys(["Control", "v"]);
  await b.keys("Control");
  message = await sendWithPicture(2, "image.png", ["And this"], false);
  h.assertEqual(await input.getValue(), "", "the paste put no text in the input");
}
