import { describe, expect, it } from "vitest";
import type { Work } from "../bridge/contract";
import {
  buildPrompt,
  folderOfPage,
  PROMPT_BUDGET_BYTES,
  REFERENCE_NOTE,
  stripKeyRequirements,
} from "./prompt";

const work = (id: number, title: string): Work => ({
  id,
  title,
  created_at: 1,
  html: "",
  path: `/home/k/Pebblix/w${id}/index.html`,
  pinned: false,
});

describe("stripKeyRequirements", () => {
  it.each`
    what                  | text                                  | shown
    ${"one #"}            | ${"Done.\n# 关键要求\n- a"}           | ${"Done."}
    ${"six #, indented"}  | ${"Done.\n   ###### 关键要求 x\n- a"} | ${"Done."}
    ${"seven # is not"}   | ${"Done.\n####### 关键要求"}          | ${"Done.\n####### 关键要求"}
    ${"the first line"}   | ${"## 关键要求\n- a"}                 | ${""}
    ${"absent"}           | ${"Done.  \n"}                        | ${"Done."}
    ${"the first counts"} | ${"A\n# 关键要求\nB\n# 关键要求"}     | ${"A"}
  `("$what", ({ text, shown }) => {
    expect(stripKeyRequirements(text)).toBe(shown);
  });
});

describe("folderOfPage", () => {
  it.each`
    url                          | folder
    ${"/h/Pebblix/a/index.html"} | ${"/h/Pebblix/a"}
    ${"C:\\P\\a\\INDEX.HTML"}    | ${"C:\\P\\a"}
    ${"/h/Pebblix/a/"}           | ${"/h/Pebblix/a"}
    ${"/index.html"}             | ${null}
    ${"/h/a/page.html"}          | ${"/h/a/page.html"}
  `("$url → $folder", ({ url, folder }) => {
    expect(folderOfPage(url)).toBe(folder);
  });
});

describe("buildPrompt", () => {
  it("is the text alone without references", () => {
    expect(buildPrompt(" make it red ", [])).toBe(" make it red ");
  });

  it("adds each referenced work with its page, in the order chosen", () => {
    const p = buildPrompt("change it", [work(-5, "Cat"), work(-7, "Dog")], ["<p>cat</p>", null]);
    expect(p).toBe(
      "change it\n\n" +
        `${REFERENCE_NOTE}\n` +
        "## 引用作品: 「Cat」 (id=-5)\n\n```html\n<p>cat</p>\n```" +
        "\n\n---\n\n" +
        "## 引用作品: 「Dog」 (id=-7)\n\n```html\n\n```\n",
    );
  });

  it("leaves out a page that would take the prompt over the budget", () => {
    const big = "é".repeat(PROMPT_BUDGET_BYTES / 4);
    const p = buildPrompt("x", [work(-1, "A"), work(-2, "B"), work(-3, "C")], [big, big, "<b>"]);
    expect(p).toContain(`\`\`\`html\n${big}\n\`\`\``);
    expect(p.split(big).length).toBe(2);
    expect(p).toContain("「B」 (id=-2)\n\n```html\n\n```");
    expect(p).toContain("```html\n<b>\n```");
    expect(new TextEncoder().encode(p).length).toBeLessThan(PROMPT_BUDGET_BYTES);
  });
});
