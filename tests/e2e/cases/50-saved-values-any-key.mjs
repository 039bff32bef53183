// A saved value under any key comes back: "__proto__", "constructor" and "hasOwnProperty" reach
// the folder's store and read back after a restart, and the page's store has no prototype. A save
// past the 1,024-key limit throws QuotaExceededError in the page, as browser storage does, and
// nothing of it is kept, in the page or on disk.
import { fakeAgent } from "../fake_agent.mjs";
import { frameText, inFrame, page, pageTurn, sendChat, storedValues } from "../stage.mjs";

const KEYS = ["__proto__", "constructor", "hasOwnProperty"];
const script = `<pre id="seen"></pre><button id="save">save</button><button id="fill">fill</button>
<pre id="fillResult"></pre>
<script>
var keys = ${JSON.stringify(KEYS)};
function show() {
  var kv = window.__PEBBLIX_KV__;
  document.getElementById("seen").textContent = JSON.stringify({
    values: keys.map(function (k) { return localStorage.getItem(k); }),
    direct: keys.map(function (k) { return kv[k]; }),
    prototype: Object.getPrototypeOf(kv),
    length: localStorage.length,
  });
}
document.getElementById("save").onclick = function () {
  keys.forEach(function (k) { localStorage.setItem(k, "v-" + k); });
  show();
};
document.getElementById("fill").onclick = function () {
  var result = "no error";
  for (var i = 0; i < 1100; i++) {
    try { localStorage.setItem("f" + i, "v"); } catch (e) {
      result = e.name + " " + (e instanceof DOMException) + " at " + i + ", kept: " +
        localStorage.getItem("f" + i);
      break;
    }
  }
  document.getElementById("fillResult").textContent = result;
  show();
};
show();
</script>`;

export default async function (h) {
  const folder = h.file("Pebblix", "e2e_keys");
  const index = `${folder}/index.html`;
  const turn = pageTurn(index, page("Keys", script), "Keys");
  const b = await h.launch({ env: { LANGUAGE: "en", ...(await fakeAgent(h, [turn])) } });
  await sendChat(b, "keys");
  const seen = async (br) => {
    const t = await frameText(br, "#seen");
    return t ? JSON.parse(t) : null;
  };
  await h.waitFor(
    async () =>
      (await seen(b))?.length === 0 && !(await b.$(".stage-streaming-status").isExisting()),
    20000,
    "the page after the reply",
  );
  const stored = () => storedValues(folder);
  const own = (o, k) => (Object.prototype.hasOwnProperty.call(o, k) ? o[k] : undefined);
  await inFrame(b, () => b.$("#save").click());
  await h.waitFor(
    async () => {
      const s = await stored();
      return s && KEYS.every((k) => own(s, k) === `v-${k}`);
    },
    10000,
    "the three keys in the folder's store",
  );

  await inFrame(b, () => b.$("#fill").click());
  h.assertEqual(
    await frameText(b, "#fillResult"),
    "QuotaExceededError true at 1021, kept: null",
    "the save past 1,024 keys throws and keeps nothing",
  );
  h.assertEqual((await seen(b)).length, 1024, "1,024 keys in the page");
  await h.waitFor(
    async () => Object.keys((await stored()) ?? {}).length === 1024,
    20000,
    "1,024 keys on disk",
  );
  const full = await stored();
  h.assert(own(full, "f1020") === "v" && own(full, "f1021") === undefined, "none past the limit");

  const again = await h.restart();
  await h.waitFor(async () => (await seen(again))?.length === 1024, 20000, "the work again");
  const back = await seen(again);
  const values = KEYS.map((k) => `v-${k}`);
  h.assertEqual(back.values, values, "each key read back after the restart");
  h.assertEqual(back.direct, values, "and as own properties of the page's store");
  h.assertEqual(back.prototype, null, "a store without a prototype");
}
