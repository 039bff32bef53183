// Only the app's own page may open a link outside. A Ctrl-click on a link inside a sandboxed work
// frame reaches nobody; the same click on a link of the app's page reaches the desktop's handler
// (a stand-in here, which records what it was given).
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function ctrlClick(b, x, y) {
  await b.performActions([
    { type: "key", id: "kbd", actions: [{ type: "keyDown", value: "\uE009" }] },
    {
      type: "pointer",
      id: "mouse",
      parameters: { pointerType: "mouse" },
      actions: [
        {
          type: "pointerMove",
          duration: 0,
          x: Math.round(x),
          y: Math.round(y),
          origin: "viewport",
        },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ],
    },
  ]);
  await b.performActions([
    { type: "key", id: "kbd", actions: [{ type: "keyUp", value: "\uE009" }] },
  ]);
  await b.releaseActions();
}

export default async function (h) {
  const record = h.file("handler-record.txt");
  const handler = h.file("handler.sh");
  await writeFile(handler, `#!/bin/sh\necho "$1" >> '${record}'\n`);
  await chmod(handler, 0o755);
  const apps = h.file(".local/share/applications");
  await mkdir(apps, { recursive: true });
  await writeFile(
    `${apps}/e2e-handler.desktop`,
    `[Desktop Entry]\nType=Application\nName=e2e\nExec=${handler} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  );
  await writeFile(
    h.file(".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=e2e-handler.desktop\n" +
      "x-scheme-handler/https=e2e-handler.desktop\n",
  );
  const b = await h.launch();

  const at = await b.executeAsync((done) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.style.cssText =
      "position:fixed;left:100px;top:200px;width:400px;height:200px;z-index:99999;border:0";
    f.srcdoc =
      '<a id="l" href="http://127.0.0.1:9/from-frame" style="font-size:40px">frame link</a>';
    f.onload = () => done({ x: 100 + 40, y: 200 + 30 });
    document.body.appendChild(f);
  });
  await ctrlClick(b, at.x, at.y);
  await sleep(1500);
  let seen = "";
  try {
    seen = await readFile(record, "utf8");
  } catch {
    /* nothing recorded */
  }
  h.assertEqual(seen, "", "a frame's Ctrl-click reaches no handler");
  h.assertEqual(await b.execute(() => location.href), "pebblix://localhost/", "the app stays");

  await b.execute(() => {
    const a = document.createElement("a");
    a.id = "e2e-app-link";
    a.href = "http://127.0.0.1:9/from-app";
    a.textContent = "app link";
    a.style.cssText = "position:fixed;left:600px;top:300px;z-index:99999;font-size:30px";
    document.body.appendChild(a);
  });
  const loc = await (await b.$("#e2e-app-link")).getLocation();
  await ctrlClick(b, loc.x + 10, loc.y + 10);
  await h.waitFor(
    async () => (await readFile(record, "utf8")).includes("from-app"),
    8000,
    "the app's own link to reach the handler",
  );
  h.assert(
    !(await readFile(record, "utf8")).includes("from-frame"),
    "still nothing from the frame",
  );
}
