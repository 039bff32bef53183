// The relay key leaves the program's environment before the web context exists: the web and
// network processes, which run the works' code, never hold it.
import { readFile, readlink } from "node:fs/promises";

export default async function (h) {
  const key = "e2e-relay-key-" + Math.random().toString(36).slice(2);
  await h.launch({ env: { PEBBLIX_RELAY_KEY: key } });
  const web = [];
  for (const pid of await h.homePids()) {
    let exe = "";
    try {
      exe = await readlink(`/proc/${pid}/exe`);
    } catch {
      continue;
    }
    if (!/WebKit(Web|Network)Process/.test(exe)) continue;
    const env = await readFile(`/proc/${pid}/environ`, "utf8");
    web.push({ exe, holds: env.includes(key) });
  }
  h.assert(
    web.some((w) => /WebKitWebProcess/.test(w.exe)),
    `found the web process: ${JSON.stringify(web)}`,
  );
  h.assertEqual(
    web.filter((w) => w.holds),
    [],
    "no web or network process holds the key",
  );
}
