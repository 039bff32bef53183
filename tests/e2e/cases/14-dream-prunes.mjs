// A dream that does what its prompt asks, through the bridge and the scripted relay, its answer
// arriving in pieces with gaps: over a light user's memory (60 entries from long ago that nothing
// mentions again, 30 saying one liking in near-identical words, 10 recent, 5 pinned) the rewrite
// drops the stale ones, merges the alike into one and keeps two of the pins. It is applied as it
// came, every pinned fact it left out is put back, and the old memory is in the backup.
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import { fakeRelay } from "../fake_relay.mjs";

export default async function (h) {
  const pins = ["名字是小雨", "读五年级", "最喜欢紫色", "妹妹叫小雪", "生日在五月"].map(
    (p, i) => `- (2024-01-0${i + 1} 09:30 UTC) [PIN] ${p}`,
  );
  const stale = [];
  for (let i = 0; i < 60; i++)
    stale.push(
      `- (2024-0${6 + (i % 3)}-1${i % 10} 10:00 UTC) 问过第 ${i} 个问题: 怎么让小球弹得更高一点`,
    );
  const alike = [];
  for (let i = 0; i < 30; i++)
    alike.push(
      `- (2025-0${1 + (i % 9)}-0${1 + (i % 9)} 10:00 UTC) ${i % 2 ? "我最喜欢蓝色" : "喜欢蓝色"}${"!".repeat(i % 4)}`,
    );
  const recent = [];
  for (let i = 0; i < 10; i++) recent.push(`- (2025-10-${10 + i} 09:30 UTC) 在做第 ${i} 关`);
  const memory = [...pins, ...stale, ...alike, ...recent].join("\n") + "\n";
  const file = h.file(".pebblix", "memory.md");
  await mkdir(h.file(".pebblix"), { recursive: true, mode: 0o700 });
  await writeFile(file, memory, { mode: 0o600 });

  const rewrite = [pins[0], pins[1], "- (2025-09-09 10:00 UTC) 最喜欢蓝色", ...recent];
  const body = JSON.stringify({
    choices: [
      {
        message: {
          content: JSON.stringify({
            rewritten_memory: rewrite.join("\n"),
            removed_count: 92,
            themes: [],
            dream_log: "删掉了很久以前的单次问题, 合并了重复的喜好.",
          }),
        },
      },
    ],
  });
  const cut = [0, 1, 2, 3].map((i) => Math.floor((body.length * i) / 4));
  const steps = [];
  for (let i = 0; i < cut.length; i++) {
    if (i) steps.push({ pause_ms: 150 });
    steps.push(body.slice(cut[i], cut[i + 1]));
  }
  const relay = await fakeRelay(h, {
    replies: [{ content_type: "application/json", steps }],
  });
  await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } });

  const r = await h.invoke("run_dream_consolidation", {});
  h.assert(r.ok, `the dream answers (${JSON.stringify(r)})`);
  h.assertEqual(
    [r.value.status, r.value.removed, r.value.reason],
    ["ok", 92, undefined],
    `the dream is applied, not refused for how much it dropped (${JSON.stringify(r.value)})`,
  );
  h.assertEqual(
    await readFile(file, "utf8"),
    [...rewrite, pins[2], pins[3], pins[4]].join("\n"),
    "memory.md is the rewrite, with the three pinned facts it left out put back",
  );
  const backups = (await readdir(h.file(".pebblix"))).filter((n) => n.startsWith("memory.md.bak."));
  h.assertEqual(backups.length, 1, "one backup");
  h.assertEqual(
    await readFile(h.file(".pebblix", backups[0]), "utf8"),
    memory,
    "the backup keeps the memory as it was",
  );
  h.assertEqual((await relay.requests()).length, 1, "one request");
}
