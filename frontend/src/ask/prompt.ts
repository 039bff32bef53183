import type { Work } from "../bridge/contract";

export const REFERENCE_NOTE =
  "【孩子用 @ 引用了下面这些之前做过的作品 — 在它们的基础上动手改, 不要全部重写; 只调整孩子说要改的地方】";

/** The agent gets its message as one command-line argument: pages join only below this. */
export const PROMPT_BUDGET_BYTES = 100 * 1024;

const FENCE = "```";

function block(work: Work, html: string): string {
  return `## 引用作品: 「${work.title}」 (id=${work.id})\n\n${FENCE}html\n${html}\n${FENCE}`;
}

function promptWith(text: string, works: readonly Work[], pages: readonly string[]): string {
  if (!works.length) return text;
  const blocks = works.map((w, i) => block(w, pages[i] ?? ""));
  return `${text}\n\n${REFERENCE_NOTE}\n${blocks.join("\n\n---\n\n")}\n`;
}

const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/**
 * The prompt with the referenced works: each with its page while the prompt stays under the
 * budget, an empty block for a page that does not fit or could not be read (`null`).
 */
export function buildPrompt(
  text: string,
  works: readonly Work[],
  pages: readonly (string | null)[] = [],
): string {
  const taken: string[] = works.map(() => "");
  for (let i = 0; i < works.length; i++) {
    const page = pages[i];
    if (!page) continue;
    const tried = [...taken];
    tried[i] = page;
    if (utf8Length(promptWith(text, works, tried)) < PROMPT_BUDGET_BYTES) taken[i] = page;
  }
  return promptWith(text, works, taken);
}

/** A reply without its trailing "关键要求" section. */
export function stripKeyRequirements(text: string): string {
  const m = /(^|\n)[^\S\n]*#{1,6}[^\S\n]*关键要求/.exec(text);
  const cut = m ? text.slice(0, m.index) : text;
  return cut.trimEnd();
}

/** The folder of a page's path: without a final `index.html` and trailing separators. */
export function folderOfPage(url: string): string | null {
  const dir = url.replace(/([/\\])index\.html$/i, "$1").replace(/[/\\]+$/, "");
  return dir === "" ? null : dir;
}
