// A first start follows the user's languages, LANGUAGE before LANG, also when the locale LANG
// names is not compiled on the machine.
export default async function (h) {
  const b = await h.launch({
    env: { LANGUAGE: "ja", LANG: "ja_JP.UTF-8", LC_ALL: "", LC_MESSAGES: "" },
  });
  const reported = await b.execute(() => navigator.language);
  h.assert(reported.toLowerCase().startsWith("ja"), `navigator.language: ${reported}`);
  await h.waitFor(
    async () => (await b.$(".titlebar-sub").getText()) === "今日はなに作る？手伝うよ！",
    10000,
    "the Japanese subtitle in the title bar",
  );
}
