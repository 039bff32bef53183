// run_dream_consolidation through the bridge against the scripted relay, over a 6 KB memory.md:
// the answer is "ok", the relay's rewrite replaces memory.md (line feeds only, none at the end),
// the old text stays in one backup, and every file the dream wrote is the user's alone.
import { mkdir, readFile, readdir, stat, writeFile } from "node:fs/promises";
import { fakeRelay } from "../fake_relay.mjs";

export default async function (h) {
  const key = "k-e2e-dream-7f3a";
  const dataDir = h.file(".pebblix");
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  let memory = "";
  for (let i = 0; Buffer.byteLength(memory) < 6000; i++)
    memory += `- (2025-03-01 09:30 UTC) 事实 ${i}\n`;
  await writeFile(h.file(".pebblix", "memory.md"), memory, { mode: 0o600 });

  // The newer half of the facts, and two of its own.
  const lines = memory.trimEnd().split("\n");
  const kept = lines.slice(Math.floor(lines.length / 2)).join("\n");
  const answer = {
    rewritten_memory: `${kept}\r\n- (2025-03-01 09:30 UTC) 喜欢恐龙\r\n- (2025-03-02 10:00 UTC) 名字是小雨\r\n`,
    new_pins: ["名字是小雨"],
    removed_count: 4,
    themes: ["恐龙"],
    dream_log: "整理了恐龙相关的记忆.",
  };
  const relay = await fakeRelay(h, {
    replies: [
      { body: JSON.stringify({ choices: [{ message: { content: JSON.stringify(answer) } }] }) },
    ],
  });
  await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url, PEBBLIX_RELAY_KEY: key } });

  const r = await h.invoke("run_dream_consolidation", {});
  h.assert(r.ok, `run_dream_consolidation answered ${JSON.stringify(r)}`);
  // Field by field: the page does not yet receive a reply's members in their order.
  const v = r.value;
  h.assertEqual(
    [
      v.status,
      v.removed,
      v.pinned,
      v.themes,
      v.total_dreams,
      v.project_dreams,
      Object.keys(v).length,
    ],
    ["ok", 4, 1, ["恐龙"], 1, [], 6],
    "the answer",
  );

  h.assertEqual(
    await readFile(h.file(".pebblix", "memory.md"), "utf8"),
    `${kept}\n- (2025-03-01 09:30 UTC) 喜欢恐龙\n- (2025-03-02 10:00 UTC) 名字是小雨`,
    "memory.md is the rewrite",
  );
  const backups = (await readdir(dataDir)).filter((n) => n.startsWith("memory.md.bak."));
  h.assertEqual(backups.length, 1, "one backup");
  h.assertEqual(
    await readFile(h.file(".pebblix", backups[0]), "utf8"),
    memory,
    "the backup keeps the old text",
  );
  const state = JSON.parse(await readFile(h.file(".pebblix", "dream_state.json"), "utf8"));
  h.assertEqual([state.total_dreams, state.consecutive_failures], [1, 0], "the dream state");
  const log = await readFile(h.file(".pebblix", "dream_log.md"), "utf8");
  h.assert(log.includes("- 裁掉条数: 4\n- 长期主题: 恐龙\n"), `the dream log: ${log}`);
  for (const name of ["memory.md", backups[0], "dream_state.json", "dream_log.md"])
    h.assertEqual((await stat(h.file(".pebblix", name))).mode & 0o777, 0o600, `${name} is 0600`);

  const sent = await relay.requests();
  h.assertEqual(sent.length, 1, "one request");
  h.assertEqual(
    sent[0].headers.Authorization ?? sent[0].headers.authorization,
    `Bearer ${key}`,
    "the key",
  );
  const body = JSON.parse(sent[0].body);
  h.assertEqual(body.stream, false, "not streamed");
  h.assert(body.messages[0].content.includes(memory), "the prompt carries memory.md");
  h.assert(!h.log.join("").includes(key), "the key is in no line of the program");
}
