// The scripted relay for a case: the `fake_relay` program built beside the one under test, run
// with the case's home so that the harness ends it with the program.
//   const relay = await fakeRelay(h, { replies: [...], fallback: {...} });
//   await h.launch({ env: { RELAY_URL_OVERRIDE: relay.url } }); … await relay.requests()
// A reply is as tests/support/fake_relay_main.cpp reads it.
import { spawn } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import readline from "node:readline";

export async function fakeRelay(h, script) {
  const scriptFile = h.file("relay-script.json");
  const requestLog = h.file("relay-requests.jsonl");
  await writeFile(scriptFile, JSON.stringify(script));
  await writeFile(requestLog, "");
  const relay = spawn(path.join(path.dirname(h.binary), "fake_relay"), [scriptFile, requestLog], {
    env: h.env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    relay.once("error", reject);
    readline.createInterface({ input: relay.stdout }).once("line", resolve);
  });
  return {
    url,
    /** Every request received so far: { method, path, headers, body }. */
    async requests() {
      const text = (await readFile(requestLog, "utf8")).trim();
      return text ? text.split("\n").map((l) => JSON.parse(l)) : [];
    },
  };
}
