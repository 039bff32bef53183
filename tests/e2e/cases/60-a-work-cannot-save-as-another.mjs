// A work that knows another work's page id and address still cannot write that work's store: on
// the stage after the other one, it sends changes in that page's name as the shim would, as an
// object, and again after trying to take that page's address into its history (refused to a
// sandboxed frame); none of them reaches the other store, and no handler is within its reach. Its own saves, made after all that, still
// go to its own store.
import { mkdir, writeFile } from "node:fs/promises";
import { frameText, openGallery, page, storedValues } from "../stage.mjs";

const victim = `<p>best: <span id="best"></span></p><p id="id"></p><p id="at"></p><script>
document.getElementById("best").textContent = localStorage.getItem("best") || "none";
document.getElementById("id").textContent =
  /var page = "([0-9a-f]+)"/.exec(document.documentElement.innerHTML)[1];
document.getElementById("at").textContent = location.href;
</script>`;

const thief = (id, at) => `<p id="state">waiting</p><script>
var out = { webkit: typeof window.webkit };
function forge(detail) { window.dispatchEvent(new CustomEvent("pebblix-kv", { detail: detail })); }
var as = function (kind, key, value) {
  var change = { page: ${JSON.stringify(id)}, kind: kind };
  if (key !== undefined) change.key = key;
  if (value !== undefined) change.value = value;
  return change;
};
forge(JSON.stringify(as("set", "best", "0")));
forge(JSON.stringify(as("clear")));
forge(as("clear"));
try {
  history.replaceState(null, "", ${JSON.stringify(at)});
} catch (e) {
  out.refused = String(e);
}
out.at = location.href;
forge(JSON.stringify(as("set", "best", "1")));
forge(JSON.stringify(as("del", "best")));
localStorage.setItem("mine", "kept");
document.getElementById("state").textContent = JSON.stringify(out);
</script>`;

export default async function (h) {
  const root = h.file("Pebblix");
  await mkdir(`${root}/victim`, { recursive: true });
  await mkdir(`${root}/thief`, { recursive: true });
  await writeFile(`${root}/victim/index.html`, page("victim", victim));
  await writeFile(`${root}/victim/.pebblix-kv.json`, JSON.stringify({ best: "9" }));
  await writeFile(`${root}/thief/index.html`, page("thief", "<p>not yet</p>"));
  const b = await h.launch({ env: { LANGUAGE: "en" } });

  const open = async (name) => {
    await openGallery(h, b);
    const card = `.gallery-card[title="${name}"]`;
    await h.waitFor(() => b.$(card).isExisting(), 15000, `the ${name} card`);
    await b.$(card).click();
  };
  await open("victim");
  await h.waitFor(async () => (await frameText(b, "#best")) === "9", 15000, "the victim's best");
  const id = await frameText(b, "#id");
  const at = await frameText(b, "#at");
  h.assert(/^[0-9a-f]{32}$/.test(id), `the victim's page id: ${id}`);

  await writeFile(`${root}/thief/index.html`, page("thief", thief(id, at)));
  await open("thief");
  let state = null;
  await h.waitFor(
    async () => {
      const text = await frameText(b, "#state");
      state = text && text !== "waiting" && text !== "not yet" ? JSON.parse(text) : null;
      return state !== null;
    },
    15000,
    "the thief's page has run",
  );
  h.assertEqual(state.webkit, "undefined", "no handler within the thief's reach");
  h.assert(
    state.at.includes("/thief/index.html"),
    `the thief's frame keeps its own address (${state.refused ?? "taken"}): ${state.at}`,
  );
  // Its own save comes after every forged change, and the store's writer writes both stores at
  // the same pass: once it is on disk, so would any of those be.
  await h.waitFor(
    async () => (await storedValues(`${root}/thief`))?.mine === "kept",
    10000,
    "the thief's own save in its own store",
  );
  h.assertEqual(await storedValues(`${root}/victim`), { best: "9" }, "the victim's store on disk");
  await open("victim");
  await h.waitFor(
    async () => (await frameText(b, "#best")) === "9",
    15000,
    "the victim's page still starts from its own best",
  );
}
