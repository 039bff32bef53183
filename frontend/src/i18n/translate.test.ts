import { describe, expect, it } from "vitest";
import { translator } from "./index";
import { buildTable, makeTranslator, type MainRow } from "./translate";

const MAIN: Record<string, MainRow> = {
  greet: ["你好 {name}", "你好 {name}", "Hi {name}", "안녕 {name}", "やあ {name}"],
  twice: ["{n} 和 {n}", "{n} 與 {n}", "{n} and {n}", "{n}, {n}", "{n} と {n}"],
  chain: ["{a}", "{a}", "{a}", "{a}", "{a}"],
  no_ja: ["只有中文", "只有中文", "English only", "영어만", ""],
  empty: ["", "", "", "", ""],
  no_th: ["泰文缺", "泰文缺", "no Thai", "태국어 없음", "タイ語なし"],
  null_th: ["空", "空", "null Thai", "null", "null"],
};
const THAI = { greet: "สวัสดี {name}", twice: "{n} กับ {n}", chain: "{a}", null_th: null, stray: "x" };
const table = buildTable(MAIN, THAI);

describe("translator", () => {
  it("inserts values literally, dollar patterns included", () => {
    const t = makeTranslator(table, "en");
    expect(t("greet", { name: "$&" })).toBe("Hi $&");
    expect(t("greet", { name: "$1$$$'$`" })).toBe("Hi $1$$$'$`");
    expect(t("greet", { name: 7 })).toBe("Hi 7");
    expect(t("greet", { name: 0.5 })).toBe("Hi 0.5");
  });

  it("fills every occurrence and applies the values in the order given", () => {
    const t = makeTranslator(table, "en");
    expect(t("twice", { n: 2 })).toBe("2 and 2");
    expect(t("chain", { a: "{b}!", b: "ok" })).toBe("ok!");
    expect(t("chain", { b: "ok", a: "{b}!" })).toBe("{b}!");
  });

  it("leaves unfilled placeholders and ignores unused values", () => {
    const t = makeTranslator(table, "ko");
    expect(t("greet")).toBe("안녕 {name}");
    expect(t("greet", { other: "x" })).toBe("안녕 {name}");
  });

  it("returns the key for an unknown key", () => {
    expect(makeTranslator(table, "ja")("no_such_key")).toBe("no_such_key");
    // @ts-expect-error the app's own translator takes only keys of its table
    expect(translator("en")("no_such_key")).toBe("no_such_key");
  });

  it("falls back to English, then to the empty text", () => {
    expect(makeTranslator(table, "ja")("no_ja")).toBe("English only");
    expect(makeTranslator(table, "th")("no_th")).toBe("no Thai");
    expect(makeTranslator(table, "th")("null_th")).toBe("null Thai");
    expect(makeTranslator(table, "zh-TW")("empty")).toBe("");
  });

  it("merges the Thai table only into keys of the main table", () => {
    expect(makeTranslator(table, "th")("twice", { n: 1 })).toBe("1 กับ 1");
    expect(table.has("stray")).toBe(false);
    expect(table.get("null_th")).not.toHaveProperty("th");
  });

  it("makes one translator per locale", () => {
    expect(translator("ja")).toBe(translator("ja"));
    expect(translator("ja")).not.toBe(translator("ko"));
    expect(translator("th")("msg_kibo")).toBe("คิโบ");
  });
});
