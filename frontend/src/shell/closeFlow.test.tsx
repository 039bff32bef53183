import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { ConfirmDialog } from "../dialogs/ConfirmDialog";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { renderInApp } from "../test/renderInApp";
import { createAppServices } from "./appContext";
import type { CloseFlow } from "./closeFlow";

let fake: FakeBridge;
let store: AppStore;
let flow: CloseFlow;
let container: HTMLElement;

beforeEach(() => {
  fake = installFakeBridge();
  store = createAppStore();
  const services = createAppServices(store, bridge, () => fakeT);
  flow = services.closeFlow;
  container = renderInApp(<ConfirmDialog />, services).container;
});
afterEach(cleanup);

type Road = "button" | "event";
type Choice = "ok" | "cancel" | "escape";

function close(road: Road) {
  act(() => (road === "button" ? flow.closeButton() : flow.closeRequested()));
}

function choose(choice: Choice) {
  act(() => {
    if (choice === "ok") fireEvent.click(container.querySelector(".confirm-ok")!);
    else if (choice === "cancel") fireEvent.click(container.querySelector(".confirm-cancel")!);
    else fireEvent.keyDown(window, { key: "Escape" });
  });
}

async function answer(cmd: string, ok: boolean) {
  await act(async () => {
    const call = fake.last(cmd);
    if (ok) call.reply.resolve(null);
    else call.reply.reject({ DbOp: `${cmd} broke` });
    await flush();
  });
}

describe("closing while no turn runs", () => {
  it.each`
    road        | forceOk  | shellClose | pendingAfter
    ${"button"} | ${true}  | ${0}       | ${false}
    ${"button"} | ${false} | ${1}       | ${false}
    ${"event"}  | ${true}  | ${0}       | ${true}
    ${"event"}  | ${false} | ${0}       | ${false}
  `(
    "$road, force_close ok=$forceOk: shell close $shellClose, pending $pendingAfter",
    async ({ road, forceOk, shellClose, pendingAfter }) => {
      close(road);
      expect(container.querySelector(".confirm-modal")).toBeNull();
      expect(fake.commands()).toEqual(["force_close"]);
      await answer("force_close", forceOk);
      expect(fake.window.close).toHaveBeenCalledTimes(shellClose);
      expect(store.get().closePending).toBe(pendingAfter);
    },
  );
});

describe("closing while a turn runs", () => {
  beforeEach(() => store.set({ busy: true }));

  it.each(["button", "event"] as Road[])("%s shows the plain close confirmation", (road) => {
    close(road);
    expect(container.querySelector(".confirm-title")?.textContent).toBe("[close_confirm_title]");
    expect(container.querySelector(".confirm-body")?.textContent).toBe("[close_confirm_body]");
    expect(container.querySelector(".confirm-ok")?.textContent).toBe("[close_confirm_ok]");
    expect(container.querySelector(".confirm-cancel")?.textContent).toBe("[close_confirm_cancel]");
    expect(container.querySelector(".confirm-ok.is-danger")).toBeNull();
    expect(fake.commands()).toEqual([]);
  });

  it.each`
    road        | choice      | pendingAfter
    ${"button"} | ${"cancel"} | ${false}
    ${"button"} | ${"escape"} | ${false}
    ${"event"}  | ${"cancel"} | ${false}
    ${"event"}  | ${"escape"} | ${false}
  `(
    "$road then $choice: nothing is invoked, the turn goes on",
    ({ road, choice, pendingAfter }) => {
      close(road);
      if (road === "event") expect(store.get().closePending).toBe(true);
      choose(choice);
      expect(container.querySelector(".confirm-modal")).toBeNull();
      expect(fake.commands()).toEqual([]);
      expect(store.get().closePending).toBe(pendingAfter);
      expect(store.get().busy).toBe(true);
    },
  );

  it.each`
    road        | cancelOk | forceOk  | shellClose | pendingAfter
    ${"button"} | ${true}  | ${true}  | ${0}       | ${false}
    ${"button"} | ${false} | ${true}  | ${0}       | ${false}
    ${"button"} | ${true}  | ${false} | ${1}       | ${false}
    ${"button"} | ${false} | ${false} | ${1}       | ${false}
    ${"event"}  | ${true}  | ${true}  | ${0}       | ${true}
    ${"event"}  | ${false} | ${true}  | ${0}       | ${true}
    ${"event"}  | ${true}  | ${false} | ${0}       | ${false}
    ${"event"}  | ${false} | ${false} | ${0}       | ${false}
  `(
    "$road then OK, cancel_xiaomu ok=$cancelOk, force_close ok=$forceOk",
    async ({ road, cancelOk, forceOk, shellClose, pendingAfter }) => {
      close(road);
      choose("ok");
      // The agent is stopped first; closing waits for that answer, whatever it is.
      expect(fake.commands()).toEqual(["cancel_xiaomu"]);
      await answer("cancel_xiaomu", cancelOk);
      expect(fake.commands()).toEqual(["cancel_xiaomu", "force_close"]);
      await answer("force_close", forceOk);
      expect(fake.window.close).toHaveBeenCalledTimes(shellClose);
      expect(store.get().closePending).toBe(pendingAfter);
    },
  );

  it("shows one confirmation however many close requests arrive", () => {
    close("event");
    const first = store.get().dialog;
    close("event");
    close("event");
    expect(store.get().dialog).toBe(first);
    expect(container.querySelectorAll(".confirm-modal")).toHaveLength(1);
  });

  it("after a dismissed confirmation the next close request asks again", () => {
    close("event");
    choose("escape");
    close("event");
    expect(container.querySelector(".confirm-modal")).not.toBeNull();
  });

  it("after a failed force_close the next close request is handled again", async () => {
    close("event");
    choose("ok");
    await answer("cancel_xiaomu", true);
    await answer("force_close", false);
    close("event");
    expect(container.querySelector(".confirm-modal")).not.toBeNull();
  });
});
