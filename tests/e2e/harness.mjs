// What a case gets: the program in a fresh home on a display of its own, driven through
// WebKitWebDriver.
//   export default async function (h) { await h.launch(); … h.assert(…) }
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, readdir, readlink, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { remote } from "webdriverio";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A virtual screen of its own, so that cases can run side by side; resolves to its display name.
async function startXvfb(log) {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  x.stderr.on("data", (chunk) => log.push(chunk.toString()));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    // Only against a hang (a display that cannot start ends Xvfb): many starting at once on a
    // loaded machine try each other's display numbers for seconds. Ended here, as the case's
    // tear-down never holds a display that did not start.
    const timer = setTimeout(() => {
      x.kill("SIGKILL");
      reject(new Error("Xvfb did not start"));
    }, 90000);
    x.stdio[3].on("data", (chunk) => {
      text += chunk.toString();
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    x.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code})`));
    });
  });
  return { process: x, display };
}

/** Presses `keys` one action each: within one action sequence the driver drops a key that
 * repeats the one before it ("1100" arrives as "10"). */
export async function pressKeys(b, keys) {
  for (const k of keys) await b.keys([k]);
}

export class Harness {
  /** `display`: a display to share instead of starting one per case. */
  constructor(binary, name, { display } = {}) {
    this.binary = binary;
    this.name = name;
    this.sharedDisplay = display;
    this.browser = null;
    this.driver = null;
    this.xvfb = null;
    this.log = [];
    this.extraEnv = {};
  }

  async setUp() {
    this.home = await mkdtemp(path.join(os.tmpdir(), `pebblix-e2e-${this.name}-`));
    let display = this.sharedDisplay;
    if (!display) {
      this.xvfb = await startXvfb(this.log);
      display = this.xvfb.display;
    }
    this.env = {
      ...process.env,
      DISPLAY: display,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_DATA_HOME: path.join(this.home, ".local/share"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"),
      XDG_STATE_HOME: path.join(this.home, ".local/state"),
      XDG_RUNTIME_DIR: path.join(this.home, "run"),
      TMPDIR: path.join(this.home, "tmp"),
      // Keep the relay and the agent out of reach: nothing may leave the machine.
      RELAY_URL_OVERRIDE: "http://127.0.0.1:9/v1/chat/completions",
      DRIFTWING_TUI_BIN: "/bin/false",
      NO_AT_BRIDGE: "1",
    };
    for (const d of [
      "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",
      "XDG_CACHE_HOME",
      "XDG_RUNTIME_DIR",
      "TMPDIR",
    ])
      await mkdir(this.env[d], { recursive: true, mode: 0o700 });
    await this.startDriver();
  }

  async startDriver() {
    this.port = await freePort();
    this.driver = spawn("WebKitWebDriver", [`--port=${this.port}`], {
      env: { ...this.env, ...this.extraEnv },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const keep = (chunk) => this.log.push(chunk.toString());
    this.driver.stdout.on("data", keep);
    this.driver.stderr.on("data", keep);
    for (let i = 0; i < 100; i++) {
      if (await this.portOpen(this.port)) return;
      await sleep(50);
    }
    throw new Error("WebKitWebDriver did not start");
  }

  portOpen(port) {
    return new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => (s.destroy(), resolve(true)));
      s.once("error", () => resolve(false));
    });
  }

  async stopDriver() {
    if (this.driver && this.driver.exitCode === null) {
      const exited = new Promise((r) => this.driver.once("exit", r));
      this.driver.kill("SIGTERM");
      await Promise.race([exited, sleep(3000)]);
    }
    this.driver = null;
  }

  /**
   * Starts the program (a new WebDriver session) and waits for the page's title bar. The
   * program inherits the driver's environment: `env` (e.g. LANGUAGE, DRIFTWING_TUI_BIN,
   * RELAY_URL_OVERRIDE) is added to the case's own and holds for later launches too.
   */
  async launch({ env } = {}) {
    if (env && Object.entries(env).some(([k, v]) => this.extraEnv[k] !== v)) {
      await this.endSession();
      await this.stopDriver();
      this.extraEnv = { ...this.extraEnv, ...env };
      await this.startDriver();
    }
    this.browser = await remote({
      hostname: "127.0.0.1",
      port: this.port,
      path: "/",
      logLevel: "error",
      connectionRetryCount: 0,
      capabilities: {
        "webkitgtk:browserOptions": { binary: this.binary, args: ["--automation"] },
      },
    });
    // Generous: cases run side by side on a machine shared with builds.
    await this.waitFor(
      async () => (await this.browser.$(".titlebar")).isExisting(),
      60000,
      "the title bar",
    );
    return this.browser;
  }

  /** Ends the WebDriver session; the program may already be gone. */
  async endSession() {
    if (!this.browser) return;
    try {
      await this.browser.deleteSession();
    } catch {
      // the program ended the session itself
    }
    this.browser = null;
  }

  /** Invokes a command through the page's bridge: { ok: true, value } or { ok: false, reason } (WebdriverIO
   * reads a result with an "error" key as a driver error). */
  async invoke(cmd, args = {}) {
    return this.browser.execute(
      (cmd, args) =>
        window.__PEBBLIX__.invoke(cmd, args).then(
          (value) => ({ ok: true, value }),
          (reason) => ({ ok: false, reason }),
        ),
      cmd,
      args,
    );
  }

  /** Starts keeping every payload of `event` inside the page, in order of arrival. */
  async collect(event) {
    await this.browser.executeAsync((event, done) => {
      const all = (window.__e2eCollected ??= {});
      if (all[event]) return done();
      all[event] = [];
      window.__PEBBLIX__.listen(event, (p) => all[event].push(p)).then(() => done());
    }, event);
  }

  /** The payloads of `event` collected so far. */
  async collected(event) {
    return this.browser.execute((event) => window.__e2eCollected?.[event] ?? [], event);
  }

  /** Process ids of this case's program (matched by binary and home). */
  async programPids() {
    return this.homePids((exe) => exe === this.binary);
  }

  /** Every process that runs with this case's home (the program, its web processes, the driver). */
  async homePids(exeFilter = () => true) {
    const pids = [];
    for (const entry of await readdir("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (!exeFilter(await readlink(`/proc/${entry}/exe`))) continue;
        const env = await readFile(`/proc/${entry}/environ`, "utf8");
        if (env.split("\0").includes(`HOME=${this.home}`)) pids.push(Number(entry));
      } catch {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async waitFor(check, timeoutMs, what) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        if (await check()) return;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
  }

  /** Closes the window at once (force_close), waits for the program to end, and starts it again. */
  async restart() {
    await this.invoke("force_close").catch(() => {});
    await this.waitForExit(15000);
    await this.endSession();
    return this.launch();
  }

  async waitForExit(timeoutMs = 10000) {
    await this.waitFor(
      async () => (await this.programPids()).length === 0,
      timeoutMs,
      "the program to end",
    );
  }

  assert(cond, message) {
    if (!cond) throw new Error(`assertion failed: ${message}`);
  }

  assertEqual(actual, expected, message) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
  }

  file(...parts) {
    return path.join(this.home, ...parts);
  }

  /** The end of the driver's and program's output, for a failed case's report. */
  logTail() {
    const text = this.log.join("");
    return text
      ? `----- driver and program output (${this.name})\n${text.slice(-6000)}\n-----`
      : "";
  }

  async tearDown() {
    await this.endSession();
    await this.stopDriver();
    for (let round = 0; round < 20; round++) {
      const left = await this.homePids();
      if (!left.length) break;
      for (const pid of left) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      await sleep(100);
    }
    if (this.xvfb && this.xvfb.process.exitCode === null) {
      const exited = new Promise((r) => this.xvfb.process.once("exit", r));
      this.xvfb.process.kill("SIGTERM");
      await Promise.race([exited, sleep(3000)]);
    }
    for (let i = 0; this.home && i < 10; i++) {
      try {
        await rm(this.home, { recursive: true, force: true });
        return;
      } catch {
        await sleep(200);
      }
    }
  }
}
