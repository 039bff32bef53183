import { describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { stuckFolderOf, watchDialogsOff } from "./stuckCard";

describe("the stuck-work card", () => {
  it.each([
    ["", null],
    ["?other=1", null],
    ["?stuck=", ""],
    ["?stuck=%2Fhome%2Fk%2FPebblix%2Fa%20b%2B%26c", "/home/k/Pebblix/a b+&c"],
  ])("reads the folder from the address %j", (search, folder) => {
    expect(stuckFolderOf(search)).toBe(folder);
  });

  // The work runs on after the child's choice: its card is not the stuck one.
  it("shows the pop-ups card each time the child stops the shown work's dialogs, and stops listening", async () => {
    const fake = installFakeBridge();
    const store = createAppStore({ locale: "en" });
    const stop = watchDialogsOff(store, bridge, () => fakeT);
    await flush();
    expect(store.get().errorCard).toBeNull();
    fake.emit("work_stuck", { folder: "/w/alerts" });
    expect(store.get().errorCard).toEqual({
      title: "[err_work_dialogs_off_title]",
      tip: "[err_work_dialogs_off_tip]",
      raw: "[err_parent_work_folder]\n/w/alerts",
      retryable: false,
    });
    fake.emit("work_stuck", { folder: 7 });
    expect(store.get().errorCard?.raw).toBe("[err_parent_stuck_no_folder]");
    stop();
    store.set({ errorCard: null });
    fake.emit("work_stuck", { folder: "/w/x" });
    expect(store.get().errorCard).toBeNull();
  });
});
