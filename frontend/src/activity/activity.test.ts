import { describe, expect, it } from "vitest";
import { translator } from "../i18n";
import {
  activityAfterEvent,
  activityDefaults,
  latestActivityPhrase,
  toolLook,
  toolSummary,
  type ActivityState,
} from "./activity";

function run(events: object[], start: ActivityState = activityDefaults): ActivityState {
  let s = start;
  let n = 0;
  for (const e of events) {
    const patch = activityAfterEvent(s, e as { type: string }, 1000 * ++n, () => `made${n}`);
    if (patch) s = { ...s, ...patch };
  }
  return s;
}

const use = (
  id: string | undefined,
  name = "read_file",
  input: object = { path: `${id}.txt` },
) => ({
  type: "tool_use",
  id,
  name,
  input,
});

describe("activity list", () => {
  it("keeps the last 8 calls; a repeated id moves to the end as running", () => {
    const s = run([...Array.from({ length: 9 }, (_, i) => use(`c${i + 1}`)), use("c5")]);
    expect(s.activities.map((a) => a.id)).toEqual(["c2", "c3", "c4", "c6", "c7", "c8", "c9", "c5"]);
    expect(s.stepCount).toBe(10);
  });

  it("after nine calls holds calls 2 to 9", () => {
    const s = run(Array.from({ length: 9 }, (_, i) => use(`c${i + 1}`)));
    expect(s.activities.map((a) => a.id)).toEqual(["c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"]);
  });

  it.each`
    status       | result
    ${"success"} | ${"ok"}
    ${"error"}   | ${"err"}
    ${"failed"}  | ${"err"}
    ${undefined} | ${"err"}
  `("a result with status $status marks the call $result", ({ status, result }) => {
    const s = run([use("a"), { type: "tool_result", id: "a", status }]);
    expect(s.activities[0]!.status).toBe(result);
  });

  it("a call without id gets a made-up one that no result matches", () => {
    const s = run([use(undefined, "", {}), { type: "tool_result", status: "success" }]);
    expect(s.activities).toEqual([
      { id: "made1", name: "tool", summary: "", status: "running", startedAt: 1000 },
    ]);
  });

  it.each([
    { type: "content", content: "hi" },
    { type: "metadata" },
    { type: "tool_result", id: "zz" },
  ])("%j changes nothing", (event) => {
    expect(activityAfterEvent(run([use("a")]), event, 5, () => "x")).toBeNull();
  });
});

describe("toolSummary", () => {
  it.each`
    what                         | input                           | summary
    ${"a short path"}            | ${{ path: "src/main.tsx1" }}    | ${"src/main.tsx1"}
    ${"30 characters stay"}      | ${{ path: "a".repeat(30) }}     | ${"a".repeat(30)}
    ${"31 characters are cut"}   | ${{ path: "b".repeat(31) }}     | ${`${"b".repeat(27)}…`}
    ${"an empty path, a query"}  | ${{ path: "", query: "cats" }}  | ${"cats"}
    ${"a path that is a number"} | ${{ path: 5, url: "http://x" }} | ${"http://x"}
    ${"another text field"}      | ${{ limit: 3, pattern: "foo" }} | ${"foo"}
    ${"only numbers"}            | ${{ limit: 3 }}                 | ${""}
    ${"code units, not letters"} | ${{ path: "😀".repeat(16) }}    | ${`${"😀".repeat(13)}\ud83d…`}
  `("$what", ({ input, summary }) => {
    expect(toolSummary(input)).toBe(summary);
  });

  it("looks up the verb by the exact name", () => {
    expect(toolLook("write_file")).toEqual({ emoji: "✍️", verbKey: "tool_writing" });
    expect(toolLook("Write_File").verbKey).toBe("tool_default");
  });
});

describe("latest-activity phrase", () => {
  const en = translator("en");
  const s = run([use("a", "write_file", { path: "index.html" })]);
  it.each`
    at        | phrase
    ${11_000} | ${"· writing index.html"}
    ${11_001} | ${"· writing index.html · thinking next…"}
  `("at $at ms: $phrase", ({ at, phrase }) => {
    expect(latestActivityPhrase(en, s.activities, at)).toBe(phrase);
  });

  it("before the first call", () => {
    expect(latestActivityPhrase(en, [], 0)).toBe("· looking at your project…");
  });
});
