import { describe, expect, it } from "vitest";
import { displayText } from "./displayText";

const FENCE = "```";

describe("displayText", () => {
  it.each`
    what                                     | content                                                  | shown
    ${"empty"}                               | ${""}                                                    | ${{ text: "" }}
    ${"plain prose"}                         | ${"Hello there"}                                         | ${{ text: "Hello there" }}
    ${"a lone fenced block"}                 | ${`${FENCE}html\n<p>x</p>\n${FENCE}`}                    | ${{ done: true }}
    ${"a colon before a block"}              | ${`Here it is:\n${FENCE}js\nlet a;\n${FENCE}`}           | ${{ text: "Here it is" }}
    ${"two code-like lines stay prose"}      | ${"const a = 1;\nlet b = 2;"}                            | ${{ text: "const a = 1;\nlet b = 2" }}
    ${"3 of 5 lines are code"}               | ${"Look:\nconst a = 1;\nlet b = 2;\nwindow.x = 3\nnice"} | ${{ done: true }}
    ${"2 of 4 lines are not more than half"} | ${"a\nconst a = 1;\nlet b = 2;\nb"}                      | ${{ text: "a\nconst a = 1;\nlet b = 2;\nb" }}
    ${"full-width punctuation at the end"}   | ${`好了，；\n${FENCE}\nx\n${FENCE}`}                     | ${{ text: "好了" }}
    ${"only punctuation, nothing dropped"}   | ${" : "}                                                 | ${{ text: " : " }}
  `("$what", ({ content, shown }) => {
    expect(displayText(content)).toEqual(shown);
  });
});
