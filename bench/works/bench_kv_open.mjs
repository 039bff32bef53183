// A work whose saved values hold 40 MB, opened from the gallery in the real window, against a bare
// WebKitGTK view (kv_bare_view) loading the same seed as a script file of its page's own folder
// from a loopback HTTP server, in the same run. Both are measured inside the page: performance.now()
// at the end of its script, that is from the page's navigation to its seed parsed and held. Each
// round opens a small work, then the large one; the first opening reads the store from disk, the
// later ones are seeded from what is held. Then the peak resident memory (VmHWM) of each side's
// web process. The aim: the held openings within 1.2 times the bare view's loads.
// (The same page with its seed inline, loaded whole over HTTP, is no yardstick: WebKit takes a time
// quadratic in an inline script's size, minutes for this one; the asset scheme paces it.)
// usage: bench_kv_open <pebblix> <kv_bare_view> [rounds, default 6] [MB, default 40]
import { spawn } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { Harness } from "../../tests/e2e/harness.mjs";
import { keepFrameSteps, openGallery, page } from "../../tests/e2e/stage.mjs";

const [binary, bareView, roundsArg, mbArg] = process.argv.slice(2);
const ROUNDS = Math.max(2, Number(roundsArg) || 6);
const BYTES = (Number(mbArg) || 40) * 1e6;

const loadAverage = async () => (await readFile("/proc/loadavg", "utf8")).split(" ", 3).join(" ");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(0)} ms`;

// A game's saved state as pages keep it: JSON text in every value (quotes that the file and the
// seed escape), some markup, each value under the store's limit of 64 KiB.
function storeText() {
  const kv = {};
  let size = 2;
  for (let i = 0; size < BYTES; i++) {
    const cells = [];
    for (let n = 0; cells.join(",").length < 40000; n++)
      cells.push(
        JSON.stringify({
          x: (i * 31 + n) % 997,
          y: n % 89,
          hit: n % 3 === 0,
          tag: "<b>" + (n % 7) + "</b>",
        }),
      );
    const value = "[" + cells.join(",") + "]";
    kv[`level-${String(i).padStart(4, "0")}`] = value;
    size += JSON.stringify(`level-${i}`).length + JSON.stringify(value).length + 2;
  }
  return JSON.stringify(kv);
}

// The seed as the program writes it into a page: the store's text as a string literal, "</",
// "<!--" and "<script" escaped.
const seedLiteral = (text) =>
  JSON.stringify(text).replace(/<(\/|!--|script)/g, (m, rest) => `<\\${rest}`);

// The same work the shim does with its seed: parsed, each value an own property of a store.
const bareSeed = (text) =>
  `(function () { var seed = JSON.parse(${seedLiteral(text)}), kv = Object.create(null);
  Object.keys(seed).forEach(function (k) {
    Object.defineProperty(kv, k, { value: seed[k], writable: true, enumerable: true, configurable: true });
  });
  window.__kv = kv; })();\n`;

const barePage = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<script src="seed.js"></script></head><body><h1>bare</h1>
<script>webkit.messageHandlers.m.postMessage(performance.now())</script></body></html>`;

function serve(files) {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.slice(1) || "index.html";
    const body = files[name];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": name.endsWith(".js") ? "text/javascript" : "text/html",
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function webHwmKb(h) {
  let most = 0;
  for (const pid of await h.homePids((exe) => exe.includes("WebKitWebProcess"))) {
    const status = await readFile(`/proc/${pid}/status`, "utf8").catch(() => "");
    most = Math.max(most, Number(status.match(/^VmHWM:\s+(\d+)/m)?.[1] ?? 0));
  }
  return most;
}

function runBare(env, url, loads) {
  return new Promise((resolve, reject) => {
    const p = spawn(bareView, [url, String(loads)], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    p.stdout.on("data", (c) => (out += c));
    p.stderr.on("data", (c) => (err += c));
    const timer = setTimeout(() => p.kill("SIGKILL"), 600000);
    p.once("exit", (code) => {
      clearTimeout(timer);
      const loadsMs = [...out.matchAll(/^load ([\d.]+)$/gm)].map((m) => Number(m[1]));
      const hwm = Number(out.match(/^web_hwm_kb (\d+)$/m)?.[1] ?? 0);
      if (code !== 0 || loadsMs.length !== loads)
        reject(new Error(`kv_bare_view: ${code}\n${out}${err}`));
      else resolve({ loadsMs, hwm });
    });
  });
}

const h = new Harness(binary, "bench-kv-open");
const loadBefore = await loadAverage();
let server;
try {
  await h.setUp();
  const text = storeText();
  const mb = (Buffer.byteLength(text) / 1e6).toFixed(1);
  const root = h.file("Pebblix");
  const tell = (what) => `<script>parent.postMessage({ e2eStep: ${what} }, "*")</script>`;
  for (const [name, kv] of [
    ["small", JSON.stringify({ best: "7" })],
    ["large", text],
  ]) {
    await mkdir(path.join(root, name), { recursive: true });
    await writeFile(
      path.join(root, name, "index.html"),
      page(name, tell(`"${name} " + performance.now()`)),
    );
    await writeFile(path.join(root, name, ".pebblix-kv.json"), kv);
  }

  // The bare view first, on the same display, while the program is not started yet.
  server = await serve({ "index.html": barePage, "seed.js": bareSeed(text) });
  const bare = await runBare(h.env, `http://127.0.0.1:${server.address().port}/index.html`, ROUNDS);
  server.close();

  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await b.setTimeout({ script: 600000 });
  const { steps, clear } = await keepFrameSteps(b);
  const open = async (name) => {
    await clear();
    await openGallery(h, b);
    const card = `.gallery-card[title="${name}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 30000, `the ${name} card`);
    await b.$(card).click();
    let ms = null;
    await h.waitFor(
      async () => {
        const s = (await steps()).find((x) => x.startsWith(`${name} `));
        ms = s ? Number(s.split(" ")[1]) : null;
        return ms !== null;
      },
      600000,
      `the ${name} page`,
    );
    return ms;
  };
  const program = [];
  for (let r = 0; r < ROUNDS; r++) {
    await open("small");
    program.push(await open("large"));
  }
  const programHwm = await webHwmKb(h);

  const held = median(program.slice(1));
  const bareMs = median(bare.loadsMs.slice(1));
  const ratio = held / bareMs;
  console.log(
    `a ${mb} MB store, ${ROUNDS} openings each, in page (performance.now() at the end of its script):`,
  );
  console.log(
    `  program: first ${fmt(program[0])}, then ${program.slice(1).map(fmt).join(", ")} (median ${fmt(held)})`,
  );
  console.log(
    `  bare view: first ${fmt(bare.loadsMs[0])}, then ${bare.loadsMs.slice(1).map(fmt).join(", ")} (median ${fmt(bareMs)})`,
  );
  console.log(
    `kv open: held ${fmt(held)} against bare ${fmt(bareMs)}: ${ratio.toFixed(2)}x (aim <= 1.2: ${ratio <= 1.2 ? "met" : "NOT met"}); ` +
      `web process peak RSS: program ${(programHwm / 1024).toFixed(0)} MB (app page and work frame), bare ${(bare.hwm / 1024).toFixed(0)} MB; ` +
      `load average before ${loadBefore}, after ${await loadAverage()}`,
  );
} catch (e) {
  console.error(`${e.message}\n----- driver and program output\n${h.logTail()}`);
  process.exitCode = 1;
} finally {
  server?.close();
  await h.tearDown();
}
