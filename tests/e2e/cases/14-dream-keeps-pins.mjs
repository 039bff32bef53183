// A dream reply against the memory's own promises, through the bridge and the scripted relay: an
// answer with no entry line (the schema's placeholder) is refused and memory.md kept; a rewrite
// that drops the five [PIN] facts is applied with every one of them put back.
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { fakeRelay } from "../fake_relay.mjs";

const reply = (answer) => ({
  body: JSON.stringify({ choices: [{ message: { content: JSON.stringify(answer) } }] }),
});

export default async function (h) {
  const pins = ["名字是小雨", "读五年级", "最喜欢紫色", "妹妹叫小雪", "生日在五月"].map(
    (p, i) => `- (2024-01-0${i + 1} 09:30 UTC) [PIN] ${p}`,
  );
  const facts = [];
  for (let i = 0; i < 155; i++) facts.push(`- (2025-03-01 09:30 UTC) 事实 ${i}`);
  const memory = [...pins, ...facts].join("\n") + "\n";
  const file = h.file(".pebblix", "memory.md");
  await mkdir(h.file(".pebblix"), { recursive: true, mode: 0o700 });
  await writeFile(file, memory, { mode: 0o600 });
  const kept = facts.slice(40);
  const relay = await fakeRelay(h, {
    replies: [
      reply({ rewritten_memory: "完整的新 memory.md 内容字符串", removed_count: 160 }),
      reply({ rewritten_memory: kept.join("\n"), removed_count: 45, dream_log: "整理了." }),
    ],
  });
  await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });

  const wiped = await h.invoke("run_dream_consolidation", {});
  h.assert(wiped.ok, `the first dream answers (${JSON.stringify(wiped)})`);
  h.assertEqual(wiped.value.status, "fail", "a rewrite without an entry line is refused");
  h.assert(
    wiped.value.reason.includes("做梦结果里没有记忆条目"),
    `the reason says why (${JSON.stringify(wiped.value)})`,
  );
  h.assertEqual(await readFile(file, "utf8"), memory, "memory.md kept whole");

  await rm(h.file(".pebblix", "dream_state.json"), { force: true }); // the gate counts the failure
  const dropped = await h.invoke("run_dream_consolidation", {});
  h.assert(dropped.ok && dropped.value.status === "ok", `applied (${JSON.stringify(dropped)})`);
  h.assertEqual(
    await readFile(file, "utf8"),
    [...kept, ...pins].join("\n"),
    "the rewrite, with every pinned fact put back",
  );
  h.assertEqual((await relay.requests()).length, 2, "two requests");
}
