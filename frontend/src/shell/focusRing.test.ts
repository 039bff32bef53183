import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { FOCUS_MARK } from "./focusMark";

// Every style sheet of the page, as written (the tests load no style, so they are read as files).
const SHEETS = Object.fromEntries(
  Object.keys(import.meta.glob("../**/*.css")).map((file) => [
    file,
    readFileSync(new URL(file, import.meta.url), "utf8"),
  ]),
);

interface Rule {
  file: string;
  selectors: string[];
  body: string;
}

function parse(): Rule[] {
  const out: Rule[] = [];
  for (const [file, css] of Object.entries(SHEETS)) {
    const plain = css.replace(/\/\*[\s\S]*?\*\//g, "");
    for (const m of plain.matchAll(/([^{}@]+)\{([^{}]*)\}/g)) {
      out.push({ file, selectors: m[1]!.split(",").map((s: string) => s.trim()), body: m[2]! });
    }
  }
  return out;
}

const RULES = parse();
const rules = () => RULES;

const outlineOf = (body: string) => /(?:^|;|\s)outline\s*:\s*([^;]+)/.exec(body)?.[1]?.trim();

describe("the focus ring", () => {
  it("is drawn for a key's focus and for a focus the program moved, after a click too", () => {
    const ring = rules().find(
      (r) =>
        r.selectors.includes(":focus-visible") && r.selectors.includes(`[${FOCUS_MARK}]:focus`),
    );
    expect(ring?.file).toMatch(/theme\.css$/);
    expect(outlineOf(ring!.body)).toMatch(/^\d+px solid /);
  });

  // The controls that take the focus (a dialog's buttons, the gallery's cards and buttons, the
  // chat input) keep that one ring: no sheet takes it away or draws another over it.
  it("is taken away nowhere and drawn differently nowhere", () => {
    const ring = rules().find((r) => r.selectors.includes(":focus-visible"))!;
    for (const r of rules()) {
      const outline = outlineOf(r.body);
      if (outline === undefined || r === ring) continue;
      expect.soft(`${r.file} ${r.selectors.join(", ")}: outline ${outline}`).toBe("");
    }
  });

  it("is not the gallery's mark of the work on the stage", () => {
    const ring = outlineOf(rules().find((r) => r.selectors.includes(":focus-visible"))!.body)!;
    const colour = ring.split(/\s+/).at(-1)!;
    const shown = rules().find((r) => r.selectors.includes(".gallery-card.is-active"))!;
    expect(shown.body).not.toContain("outline");
    expect(shown.body).not.toContain(colour);
    expect(shown.body).toMatch(/border-color:\s*#ff6b47/);
    expect(colour).not.toBe("var(--brand-500)");
  });
});
