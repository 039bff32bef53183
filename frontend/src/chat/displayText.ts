/** What a bubble shows: `{ text }`, or `{ done: true }` when only code was there. */
export type Shown = { text: string; done?: false } | { done: true };

const CODE_STARTS = [
  "function ",
  "const ",
  "let ",
  "var ",
  "ctx.",
  "console.",
  "return ",
  "if (",
  "for (",
  "window.",
  "document.",
];

function looksLikeCode(line: string): boolean {
  const s = line.trimStart();
  if (/^<\/?[A-Za-z0-9_]/.test(s)) return true;
  if (CODE_STARTS.some((p) => s.startsWith(p))) return true;
  return /[;{}]\s*$/.test(line);
}

function pieceIsCode(piece: string): boolean {
  const lines = piece.split("\n");
  if (lines.length < 3) return false;
  const code = lines.filter(looksLikeCode).length;
  return code >= 3 && code > lines.length / 2;
}

/** The prose of a message: code, fenced or not, is left out. */
export function displayText(content: string): Shown {
  if (content === "") return { text: "" };
  const pieces: string[] = [];
  let dropped = false;
  let rest = 0;
  for (const m of content.matchAll(/```[\s\S]*?```/g)) {
    pieces.push(content.slice(rest, m.index));
    dropped = true;
    rest = m.index + m[0].length;
  }
  pieces.push(content.slice(rest));
  const kept = pieces.filter((p) => {
    if (!pieceIsCode(p)) return true;
    dropped = true;
    return false;
  });
  const text = kept
    .join("")
    .trim()
    .replace(/[:：,，;；\s]+$/u, "")
    .trim();
  if (text === "" && dropped) return { done: true };
  return { text: text === "" ? content : text };
}
