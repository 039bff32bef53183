// Every state file the program writes, in turn a FIFO, a folder and a link to /dev/full (three
// starts, each file another kind each time): the window starts, every command answers, an agent
// turn that remembers, plans and reviews ends, a stop ends the turn it was pressed for and the
// next turn runs, a dream ends; what stood at each name is left as it was.
import { execFileSync } from "node:child_process";
import { lstat, mkdir, readlink, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fakeAgent } from "../fake_agent.mjs";
import { fakeRelay } from "../fake_relay.mjs";
import { page } from "../stage.mjs";

const KINDS = ["fifo", "folder", "devfull"];
const WORK = "w";

// stuck_works.json is set aside by design when it cannot be written (case 72), so only its start
// is checked here; memory.md is made a real file again before the dream, which needs one.
const FILES = [
  [".pebblix", "memory.md"],
  [".pebblix", "todos.md"],
  [".pebblix", "pins.json"],
  [".pebblix", "keyring-index.json"],
  [".pebblix", "pending_recall.json"],
  [".pebblix", "secure.bin"],
  [".pebblix", "summary.json"],
  [".pebblix", "stuck_works.json"],
  [".pebblix", "dream_state.json"],
  [".pebblix", "project_dream_state.json"],
  [".pebblix", "dream_log.md"],
  [".config", "pebblix", "debug.log"],
  ["Pebblix", WORK, "todos.md"],
  ["Pebblix", WORK, "review.md"],
  ["Pebblix", WORK, ".pebblix-kv.json"],
  ["Pebblix", WORK, ".title"],
];
const KEPT_ASIDE = new Set(["stuck_works.json"]);

const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\ndata: [DONE]\n\n`;

function memoryText() {
  let memory = "";
  for (let i = 0; Buffer.byteLength(memory) < 6000; i++)
    memory += `- (2025-03-01 09:30 UTC) 事实 ${i}\n`;
  return memory;
}

function dreamReply(memory) {
  const lines = memory.trimEnd().split("\n");
  const answer = {
    rewritten_memory: lines.slice(Math.floor(lines.length / 2)).join("\n"),
    removed_count: Math.floor(lines.length / 2),
    dream_log: "整理了.",
  };
  return {
    body: JSON.stringify({
      choices: [{ message: { content: JSON.stringify(answer) } }],
    }),
  };
}

async function plant(file, kind) {
  await rm(file, { recursive: true, force: true });
  await mkdir(path.dirname(file), { recursive: true });
  if (kind === "fifo") execFileSync("mkfifo", [file]);
  else if (kind === "folder") await mkdir(path.join(file, "inside"), { recursive: true });
  else execFileSync("ln", ["-s", "/dev/full", file]);
}

async function kindOf(file) {
  const st = await lstat(file).catch(() => null);
  if (!st) return "missing";
  if (st.isFIFO()) return "fifo";
  if (st.isDirectory()) return "folder";
  if (st.isSymbolicLink()) return (await readlink(file)) === "/dev/full" ? "devfull" : "link";
  return "file";
}

// The answer, or a failure once `ms` have passed without one.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export default async function (h) {
  const workDir = h.file("Pebblix", WORK);
  await mkdir(workDir, { recursive: true });
  await writeFile(path.join(workDir, "index.html"), page(WORK));
  const memory = memoryText();
  const relay = await fakeRelay(h, {
    replies: KINDS.flatMap(() => [{ steps: [sse("<p>好了</p>")] }, dreamReply(memory)]),
  });
  const directives =
    "好了 [REMEMBER]孩子喜欢恐龙[/REMEMBER] [TODO]做第二关[/TODO] [REMEMBER]电话 13812345678[/REMEMBER]";
  const runs = [
    [
      { write: `${WORK}/index.html`, text: page(WORK) },
      { out: JSON.stringify({ type: "content", content: directives }) },
      { out: JSON.stringify({ type: "done" }) },
    ],
    [{ out: JSON.stringify({ type: "content", content: "在做了" }) }, { hang: true }],
    [
      { out: JSON.stringify({ type: "content", content: "又好了" }) },
      { out: JSON.stringify({ type: "done" }) },
    ],
  ];

  let b;
  for (let round = 0; round < KINDS.length; round++) {
    if (round > 0) {
      for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
      await h.waitForExit(10000);
      await h.endSession();
      await h.stopDriver();
      await h.startDriver();
    }
    const planted = FILES.map((parts, i) => [h.file(...parts), KINDS[(i + round) % KINDS.length]]);
    for (const [file, kind] of planted) await plant(file, kind);
    const env = {
      ...(await fakeAgent(h, runs)),
      RELAY_URL_OVERRIDE: relay.url,
      LANGUAGE: "en",
    };
    b = await h.launch({ env });
    await h.collect("dw_event");
    const tag = `round ${round}`;
    const ask = (what, cmd, args) => within(25000, `${tag}: ${what}`, h.invoke(cmd, args));

    const works = await ask("load_works", "load_works");
    h.assert(works.ok && works.value.length === 1, `${tag}: the work listed`);
    const id = works.value[0].id;
    for (const [cmd, args] of [
      ["toggle_pin", { id }],
      ["set_work_title", { path: workDir, title: "Odd" }],
      ["kid_kv_set", { projectDir: workDir, key: "k", value: "v" }],
      ["remember", { text: "likes dinosaurs" }],
      ["remember", { text: "phone 13812345678" }],
      ["read_memory"],
      ["write_debug_log", { context: "c", prompt: "p", raw: "r" }],
      ["read_debug_log"],
      ["list_keyring_entries"],
      ["recall_secure"],
      ["load_history_page", { offset: 0, limit: 10 }],
    ])
      await ask(cmd, cmd, args ?? {});

    // A turn that remembers, plans a to-do of the work and writes its review.
    const turn = await within(
      25000,
      `${tag}: the agent turn`,
      h.invoke("ask_xiaomu", {
        prompt: "改一下",
        history: [],
        currentProjectDir: workDir,
      }),
    );
    h.assert(turn.ok, `${tag}: the agent turn answers (${JSON.stringify(turn).slice(0, 300)})`);

    // A stop ends the turn it was pressed for, and the next one runs.
    await b.execute(() => {
      window.__e2eAsk = window.__PEBBLIX__
        .invoke("ask_xiaomu", { prompt: "再改", history: [] })
        .then(
          (value) => ({ ok: true, value }),
          (reason) => ({ ok: false, reason }),
        );
    });
    await h.waitFor(
      async () => (await h.collected("dw_event")).some((e) => e.content === "在做了"),
      30000,
      `${tag}: the agent's first event`,
    );
    const cancelled = await ask("cancel_xiaomu", "cancel_xiaomu");
    h.assertEqual(cancelled, { ok: true, value: true }, `${tag}: the stop finds the turn`);
    const stopped = await within(
      20000,
      `${tag}: the stopped turn`,
      b.executeAsync((done) => window.__e2eAsk.then(done)),
    );
    h.assertEqual(stopped.ok, false, `${tag}: the stopped turn ends`);
    const next = await within(
      25000,
      `${tag}: the next turn`,
      h.invoke("ask_xiaomu", { prompt: "第三次", history: [] }),
    );
    h.assert(next.ok, `${tag}: the next turn runs (${JSON.stringify(next).slice(0, 300)})`);

    const direct = await within(
      25000,
      `${tag}: the direct turn`,
      h.invoke("ask_pebblix", { prompt: "做个页面", userText: "页面" }),
    );
    h.assert(
      direct.ok,
      `${tag}: the direct turn answers (${JSON.stringify(direct).slice(0, 300)})`,
    );

    // The dream reads a real memory.md and ends, whatever its state and log files are.
    await rm(h.file(".pebblix", "memory.md"), { recursive: true, force: true });
    await writeFile(h.file(".pebblix", "memory.md"), memory, { mode: 0o600 });
    const dream = await ask("run_dream_consolidation", "run_dream_consolidation");
    h.assert(dream.ok, `${tag}: the dream answers (${JSON.stringify(dream).slice(0, 300)})`);

    for (const [file, kind] of planted) {
      const name = path.basename(file);
      if (KEPT_ASIDE.has(name) || name === "memory.md") continue;
      h.assertEqual(await kindOf(file), kind, `${tag}: ${file} left as it was`);
    }
    h.assert(
      h.log.join("").includes("不是普通文件, 没有写"),
      `${tag}: the refused writes are logged`,
    );
  }
  for (const pid of await h.programPids()) process.kill(pid, "SIGKILL");
  await h.endSession();
}
