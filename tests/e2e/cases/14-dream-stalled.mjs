// A dream while the relay stalls: the page's unload trigger on a reload sends one request, a
// second reload none (one dream at a time), at-once commands still answer, and closing the window
// ends the program at once (the stop reaches the waiting request) with memory.md unchanged.
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import { fakeRelay } from "../fake_relay.mjs";

async function reload(h, b) {
  await b.execute(() => {
    window.__e2eOldPage = true;
    location.reload();
  });
  await h.waitFor(
    () => b.execute(() => !window.__e2eOldPage && document.querySelector(".titlebar") !== null),
    60000,
    "the reloaded page",
  );
}

export default async function (h) {
  const dataDir = h.file(".pebblix");
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  let memory = "";
  for (let i = 0; Buffer.byteLength(memory) < 6000; i++)
    memory += `- (2025-03-01 09:30 UTC) 事实 ${i}\n`;
  await writeFile(h.file(".pebblix", "memory.md"), memory, { mode: 0o600 });
  // Every request stalls before its status line for ten minutes.
  const relay = await fakeRelay(h, { fallback: { delay_headers_ms: 600000, body: "{}" } });
  const b = await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });

  await reload(h, b);
  await h.waitFor(
    async () => (await relay.requests()).length === 1,
    30000,
    "the unload's dream request",
  );
  await reload(h, b);
  // Answered at once while the first still waits: the same one-at-a-time answer a second reload got.
  const again = await h.invoke("run_dream_consolidation", {});
  h.assertEqual(
    again,
    { ok: true, value: { status: "skip", reason: "另一个做梦正在进行, 跳过" } },
    "a second dream",
  );
  const read = await h.invoke("read_memory", {});
  h.assertEqual(read, { ok: true, value: memory }, "an at-once command answers meanwhile");

  await b.execute(() => window.__PEBBLIX__.window.close());
  await h.waitForExit(10000);
  const out = h.log.join("");
  h.assert(!out.includes("秒内没有停下"), "every task stopped within the shutdown bound");
  h.assertEqual((await relay.requests()).length, 1, "one request in all");
  h.assertEqual(
    await readFile(h.file(".pebblix", "memory.md"), "utf8"),
    memory,
    "memory.md unchanged",
  );
  const written = (await readdir(dataDir)).filter(
    (n) => n.startsWith("memory.md.") || n.startsWith("dream_"),
  );
  h.assertEqual(written, [], "no backup, state or log written");
}
