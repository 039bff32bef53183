// The math-blitz card, on the hard level (all four operations): one answer tapped on the keypad,
// one typed on the keyboard, and one tapped then sent with Enter. Each counts once, the field is
// empty after it, and no keypad key keeps the focus (an Enter after a tap must not press the
// tapped key again and carry its digit into the next question).
import { openCard } from "../cards.mjs";
import { pressKeys } from "../harness.mjs";

const solve = (text) => {
  const [a, op, b] = text.split(" ");
  const [x, y] = [Number(a), Number(b)];
  return String({ "+": x + y, "-": x - y, "×": x * y, "÷": x / y }[op]);
};

export default async function (h) {
  const b = await h.launch({ env: { LANGUAGE: "en" } });
  await openCard(h, b, "mathblitz");
  const hard = await b.$('button.diff[data-diff="2"]');
  await hard.click();
  h.assert(
    (await hard.getAttribute("class")).split(" ").includes("on"),
    "the hard level is chosen",
  );
  await b.$("#start").click();
  await h.waitFor(() => b.$("#game").isDisplayed(), 10000, "the game panel");

  const seen = async () => ({
    score: await b.$("#stat-score").getText(),
    field: await b.$("#input").getValue(),
    focus: await b.execute(() =>
      document.activeElement?.closest?.("#keypad") ? "keypad" : "elsewhere",
    ),
  });
  const tap = async (k) => b.$(`#keypad > button.key[data-key="${k}"]`).click();
  const answer = async () => solve(await b.$("#question").getText());

  const ways = [
    [
      "keypad",
      async (a) => {
        for (const d of a) await tap(d);
        await tap("ok");
      },
    ],
    ["keyboard", async (a) => pressKeys(b, [...a, "Enter"])],
    [
      "keypad, then Enter",
      async (a) => {
        for (const d of a) await tap(d);
        await b.keys(["Enter"]);
      },
    ],
  ];
  for (const [i, [way, give]] of ways.entries()) {
    const before = await b.$("#question").getText();
    await give(await answer());
    h.assertEqual(
      await seen(),
      { score: String(i + 1), field: "", focus: "elsewhere" },
      `after an answer by ${way} (${before})`,
    );
  }
}
