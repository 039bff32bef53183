// The times-table card in English: the child taps the right option inside the frame; the score
// reads 10 and the best score lands in the new work's own store on disk.
import { openCard, workFolders, workStore } from "../cards.mjs";

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openCard(h, b, "multiply");
  const question = await b.$("#question");
  await h.waitFor(
    async () => /^\d+ × \d+ = \?$/.test(await question.getText()),
    10000,
    "a question",
  );
  const [x, y] = (await question.getText()).match(/\d+/g).map(Number);
  let right = null;
  for (const o of await b.$$("#options > button.opt"))
    if (Number(await o.getText()) === x * y) right = o;
  h.assert(right, `one option is ${x} × ${y}`);
  await right.click();

  h.assertEqual(await b.$("#stat-score").getText(), "10", "the score after one right answer");
  h.assertEqual(await b.$("#stat-best").getText(), "10", "the best follows the score");

  const [folder] = await workFolders(h);
  h.assert(/_times-table$/.test(folder ?? ""), `the card's work folder (${folder})`);
  let stored;
  await h.waitFor(
    async () => (stored = await workStore(h, folder))["pebblix-multiply-v1"] === "10",
    10000,
    "the best score in the work's .pebblix-kv.json",
  );
  h.assertEqual(
    stored,
    { "pebblix-multiply-v1": "10" },
    "the work's store holds only the game's best",
  );
}
