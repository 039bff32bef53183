import { describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { brokenStoreOf, showBrokenStore, watchBrokenStore } from "./brokenStoreCard";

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

  it("shows the card when the store is set aside after start-up, until it stops listening", async () => {
    const fake = installFakeBridge();
    const store = createAppStore({ locale: "en" });
    const stop = watchBrokenStore(store, bridge, () => fakeT, "");
    await flush();
    expect(store.get().errorCard).toBeNull();
    fake.emit("store_broken", { kept: "/h/state.db.broken-2" });
    expect(store.get().errorCard).toEqual({
      title: "[err_store_broken_title]",
      tip: "[err_store_broken_tip]",
      raw: "[err_parent_store_kept_here]\n/h/state.db.broken-2",
    });
    stop();
    store.set({ errorCard: null });
    fake.emit("store_broken", { kept: "/h/state.db.broken-3" });
    expect(store.get().errorCard).toBeNull();
  });
});
