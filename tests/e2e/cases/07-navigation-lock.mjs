// The main frame stays on the app whatever it is sent to; a new-window link leaves through the
// opener: a mail address reaches the system's handler (a stand-in installed in the case's home),
// an address of another kind is refused.
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";

async function installMailHandler(h) {
  const script = h.file("mail-handler");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${h.file("opened.txt")}"\n`);
  await chmod(script, 0o755);
  await mkdir(h.file(".local/share/applications"), { recursive: true });
  await writeFile(
    h.file(".local/share/applications/e2e-mail.desktop"),
    `[Desktop Entry]\nType=Application\nName=e2e mail\nExec=${script} %u\n` +
      "MimeType=x-scheme-handler/mailto;\nNoDisplay=true\n",
  );
  await writeFile(
    h.file(".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/mailto=e2e-mail.desktop\n",
  );
}

async function clickNewWindowLink(b, id, href) {
  await b.execute(
    (id, href) => {
      const a = document.createElement("a");
      a.id = id;
      a.href = href;
      a.target = "_blank";
      a.textContent = id;
      a.style.cssText = "position:fixed;left:200px;top:300px;z-index:99999;font-size:30px";
      document.body.appendChild(a);
    },
    id,
    href,
  );
  const at = await (await b.$(`#${id}`)).getLocation();
  await b.performActions([
    {
      type: "pointer",
      id: "mouse",
      parameters: { pointerType: "mouse" },
      actions: [
        {
          type: "pointerMove",
          duration: 0,
          x: Math.round(at.x + 10),
          y: Math.round(at.y + 10),
          origin: "viewport",
        },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ],
    },
  ]);
  await b.releaseActions();
  await b.execute((id) => document.getElementById(id).remove(), id);
}

const opened = (h) => readFile(h.file("opened.txt"), "utf8").catch(() => "");

export default async function (h) {
  await installMailHandler(h);
  const b = await h.launch();

  await clickNewWindowLink(b, "e2e-mail", "mailto:e2e@example.org");
  await h.waitFor(
    async () => (await opened(h)).includes("mailto:e2e@example.org"),
    10000,
    "the mail handler to get the address",
  );
  h.assertEqual(
    await b.execute(() => location.href),
    "pebblix://localhost/",
    "the link did not navigate",
  );

  await clickNewWindowLink(b, "e2e-asset", "asset://localhost/%2Fetc%2Fhostname");
  await h.waitFor(
    async () => h.log.join("").includes("refused to open asset://localhost/%2Fetc%2Fhostname"),
    5000,
    "the opener to refuse an asset address",
  );
  h.assertEqual(
    (await opened(h)).trim().split("\n"),
    ["mailto:e2e@example.org"],
    "what the handler got",
  );

  for (const target of [
    "file:///etc/hostname",
    "http://127.0.0.1:9/",
    "ftp://127.0.0.1:9/x",
    "asset://localhost/%2Fetc%2Fhostname",
  ]) {
    await b.execute((t) => {
      location.href = t;
    }, target);
    await new Promise((r) => setTimeout(r, 400));
    const href = await b.execute(() => location.href);
    h.assert(href.startsWith("pebblix://localhost/"), `still on the app after ${target}: ${href}`);
  }
  h.assert(await b.$(".titlebar").isExisting(), "the page is still there");
}
