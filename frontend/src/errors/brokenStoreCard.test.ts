import { describe, expect, it } from "vitest";
import { createAppStore } from "../state/appState";
import { fakeT } from "../test/fakeT";
import { brokenStoreOf, showBrokenStore } from "./brokenStoreCard";

describe("the card of a store set aside at start-up", () => {
  it.each([
    ["", null],
    ["?stuck=%2Fw", null],
    ["?broken_store=", null],
    [
      "?broken_store=%2Fhome%2Fk%2F.pebblix%2Fstate.db.broken-20261217T013243Z%20%2B%26",
      "/home/k/.pebblix/state.db.broken-20261217T013243Z +&",
    ],
  ])("reads the kept file from the address %j", (search, kept) => {
    expect(brokenStoreOf(search)).toBe(kept);
  });

  it("shows a title and a tip, and names the kept file for parents", () => {
    const store = createAppStore({ locale: "en" });
    showBrokenStore(store, () => fakeT, "?broken_store=%2Fh%2Fstate.db.broken-1");
    expect(store.get().errorCard).toEqual({
      title: "[err_store_broken_title]",
      tip: "[err_store_broken_tip]",
      raw: "[err_parent_store_kept_here]\n/h/state.db.broken-1",
    });
    const plain = createAppStore();
    showBrokenStore(plain, () => fakeT, "");
    expect(plain.get().errorCard).toBeNull();
  });
});
