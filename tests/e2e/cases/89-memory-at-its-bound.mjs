// memory.md 20 bytes under its 4 MiB bound: a remember is refused with the bound in its words,
// the file keeps every byte, and the memory still reads (the assistant still sees it).
import { readFile, stat, writeFile } from "node:fs/promises";

const BOUND = 4 * 1024 * 1024;

export default async function (h) {
  const memory = h.file(".pebblix", "memory.md");
  const head = "- (2025-03-01 09:30 UTC) likes cats\n";
  const text = head + "x".repeat(BOUND - 20 - head.length - 1) + "\n";
  await h.launch({ env: { LANGUAGE: "en" } });
  await writeFile(memory, text, { mode: 0o600 });

  const r = await h.invoke("remember", { text: "the dog is called Biscuit" });
  h.assert(
    !r.ok && JSON.stringify(r.reason).includes("memory.md 已到 4194304 bytes 的上限, 没有写"),
    `the remember is refused (${JSON.stringify(r).slice(0, 300)})`,
  );
  h.assertEqual((await stat(memory)).size, BOUND - 20, "memory.md keeps its size");
  h.assert((await readFile(memory, "utf8")) === text, "memory.md keeps every byte");
  const read = await h.invoke("read_memory");
  h.assert(
    read.ok && typeof read.value === "string" && read.value.includes("likes cats"),
    `the memory still reads (${JSON.stringify(read).slice(0, 200)})`,
  );
  h.assert(h.log.join("").includes("超过 4194304 bytes 的上限, 没有写"), "the refusal is logged");
}
