import { beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import type { HistoryTurn } from "../bridge/contract";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { createHistoryPager, type HistoryPager } from "./historyPager";

let fake: FakeBridge;
let store: AppStore;
let pager: HistoryPager;
let overflow: boolean;
// The second the interface started.
const START = 1_700_000_000;

// Rows counted back from the newest (position 0), as the store pages them, oldest first.
const rows = (from: number, count: number, at = (i: number) => START - 100 - i): HistoryTurn[] =>
  Array.from({ length: count }, (_, k) => from + count - 1 - k).map((i) => ({
    role: i % 2 ? "assistant" : "user",
    content: `r${i}`,
    created_at: at(i),
    id: 1000 - i,
  }));

beforeEach(() => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  pager = createHistoryPager(store, bridge, () => fakeT, START);
  overflow = true;
  pager.setGeometry({ scrollHeight: () => 500, overflows: () => overflow });
});

async function answer(value: unknown, ok = true) {
  const call = fake.last("load_history_page");
  if (ok) call.reply.resolve(value);
  else call.reply.reject(value);
  await flush();
}
const pages = () => fake.calls.filter((c) => c.cmd === "load_history_page").map((c) => c.args);
const shown = () => store.get().chatMessages.map((m) => m.content);

describe("the first page", () => {
  it.each`
    count | complete
    ${20} | ${false}
    ${19} | ${true}
    ${0}  | ${true}
  `("of $count rows: complete $complete", async ({ count, complete }) => {
    void pager.firstPage();
    await answer(rows(0, count));
    expect(store.get().historyLoaded).toBe(count);
    expect(store.get().historyComplete).toBe(complete);
    expect(store.get().chatMessages).toHaveLength(count);
    expect(pages()).toEqual([{ offset: 0, limit: 20 }]);
  });

  it("an empty answer of a failed turn shows no bubble but counts as loaded", async () => {
    void pager.firstPage();
    const page = rows(0, 4);
    page[0] = { ...page[0], content: "" };
    page[2] = { ...page[2], content: " \n" };
    await answer(page);
    expect(shown()).toEqual(["r2", "r0"]);
    expect(store.get().historyLoaded).toBe(4);
  });

  it("a failure shows the memory card; a later scroll asks for the first page again", async () => {
    void pager.firstPage();
    await answer({ DbOp: "poisoned lock: another task failed inside" }, false);
    expect(store.get().errorCard).toEqual({
      title: "[alert_memory_fail_title]",
      tip: "[alert_memory_fail_body]",
      raw: "poisoned lock: another task failed inside",
    });
    void pager.older();
    expect(pages().at(-1)).toEqual({ offset: 0, limit: 20 });
  });

  it("answered after a send goes in front of the message sent", async () => {
    void pager.firstPage();
    store.set({ chatMessages: [{ role: "user", content: "new", created_at: START + 1 }] });
    await answer(rows(0, 20));
    expect(shown().at(-1)).toBe("new");
    expect(shown()).toHaveLength(21);
  });
});

describe("older pages", () => {
  it("one at a time: scrolls during a request are dropped; a failure is quiet", async () => {
    void pager.firstPage();
    await answer(rows(0, 20));
    void pager.older();
    void pager.older();
    expect(pages()).toHaveLength(2);
    expect(store.get().historyLoading).toBe(true);
    await answer("boom", false);
    expect(store.get().errorCard).toBeNull();
    expect(store.get().historyLoading).toBe(false);
    void pager.older();
    expect(pages()).toEqual([
      { offset: 0, limit: 20 },
      { offset: 20, limit: 20 },
      { offset: 20, limit: 20 },
    ]);
    await answer(rows(20, 7));
    expect(shown().slice(0, 2)).toEqual(["r26", "r25"]);
    expect(store.get().historyComplete).toBe(true);
    expect(pager.takeAnchor()).toBe(500);
    expect(pager.takeAnchor()).toBeNull();
  });

  it("leaves out rows the list shows: two sends move the next page back by four", async () => {
    void pager.firstPage();
    await answer(rows(0, 20));
    const mine = rows(0, 4, () => START + 5).map((r) => ({ ...r, id: undefined }));
    store.set((s) => ({ chatMessages: [...s.chatMessages, ...mine] }));
    void pager.older();
    await answer([...rows(20, 16), ...rows(16, 4)]);
    expect(store.get().historyLoaded).toBe(40);
    const all = shown();
    expect(all.slice(0, 16)).toEqual(rows(20, 16).map((r) => r.content));
    expect(all).toHaveLength(20 + 4 + 16);
  });

  it("leaves out this window's own rows when they come back in a page", async () => {
    void pager.firstPage();
    await answer(rows(0, 20));
    // Eleven sends later, a page holds rows stored since the interface started.
    const own = rows(0, 2, () => START + 30).map((r, k) => ({
      ...r,
      id: 5000 + k,
      content: `own${k}`,
    }));
    void pager.older();
    await answer([...rows(20, 18), ...own]);
    expect(shown()).toHaveLength(38);
    expect(shown().filter((c) => c.startsWith("own"))).toEqual([]);
  });

  it("a page that does not fill the list is followed at once", async () => {
    overflow = false;
    void pager.firstPage();
    await answer(rows(0, 20));
    expect(pages()).toHaveLength(2);
    overflow = true;
    await answer(rows(20, 20));
    expect(pages()).toHaveLength(2);
  });

  it("a page of only repeats is followed at once", async () => {
    void pager.firstPage();
    await answer(rows(0, 20));
    void pager.older();
    await answer(rows(0, 20));
    expect(pages()).toHaveLength(3);
    await answer(rows(20, 3));
    expect(store.get().historyComplete).toBe(true);
    expect(shown()).toHaveLength(23);
  });
});
