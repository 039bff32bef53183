import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { copyText } from "./copy";
import { stuckCard } from "./stuckCard";

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

beforeEach(() => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  act(() => store.set({ errorCard: { title: "T", tip: "Tip", raw: "DbOp: x" } }));
});
afterEach(cleanup);

const $ = (sel: string) => container.querySelector<HTMLElement>(sel);

describe("the error card", () => {
  it("has no retry before any send; dismiss clears it", () => {
    expect($(".error-title")!.textContent).toBe("T");
    expect($(".error-raw pre")!.textContent).toBe("DbOp: x");
    expect($(".error-retry")).toBeNull();
    act(() => void fireEvent.click($(".error-dismiss")!));
    expect($(".error-card")).toBeNull();
  });

  it("retry sends the last ask again and clears the card; disabled while busy", async () => {
    act(() => store.set({ lastAsk: { prompt: "P", display: "D" } }));
    await act(async () => {
      fireEvent.click($(".error-retry")!);
      await flush();
    });
    expect(fake.last("ask_xiaomu").args).toMatchObject({ prompt: "P", display: "D" });
    act(() => store.set({ errorCard: { title: "T", tip: "", raw: "" } }));
    expect(($(".error-retry") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each`
    folder       | detail
    ${"/w/spin"} | ${"[err_parent_work_folder]\n/w/spin"}
    ${""}        | ${"[err_parent_stuck_no_folder]"}
  `(
    "a stuck work's card after a send ($folder): title, tip, folder, and no retry",
    ({ folder, detail }) => {
      act(() => store.set({ lastAsk: { prompt: "P", display: "D" } }));
      expect($(".error-retry")).not.toBeNull();
      act(() => store.set({ errorCard: stuckCard(fakeT, folder) }));
      expect($(".error-title")!.textContent).toBe("[err_work_stuck]");
      expect($(".error-tip")!.textContent).toBe("[err_work_stuck_tip]");
      expect($(".error-raw pre")!.textContent).toBe(detail);
      expect($(".error-retry")).toBeNull();
    },
  );

  // Retry sends the same message again: offered where the tip says so, never where it says
  // that trying again cannot help.
  it.each`
    failure                                                                           | retry
    ${{ Deepseek: "找不到 driftwing-tui (DRIFTWING_TUI_BIN, /opt/p/driftwing-tui)" }} | ${false}
    ${{ Deepseek: "TURN_BUSY: 小木还在做上一个, 这一个没有开始" }}                    | ${true}
    ${"HTTP 502"}                                                                     | ${true}
  `(
    "after a send that fails with $failure, Retry is offered: $retry",
    async ({ failure, retry }) => {
      act(() => store.set({ errorCard: null, inputText: "make a game" }));
      await act(async () => {
        fireEvent.click($(".send-btn")!);
        await flush();
      });
      await act(async () => {
        fake.last("ask_xiaomu").reply.reject(failure);
        await flush();
      });
      expect($(".error-card")).not.toBeNull();
      expect($(".error-retry") !== null).toBe(retry);
    },
  );

  it.each`
    what         | writeText                                | title
    ${"written"} | ${() => Promise.resolve()}               | ${"[alert_copied_title]"}
    ${"refused"} | ${() => Promise.reject(new Error("no"))} | ${"[alert_copy_fail_title]"}
  `("copy $what", async ({ writeText, title }) => {
    const spy = vi.fn(writeText);
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: spy },
      configurable: true,
    });
    await act(async () => {
      fireEvent.click($(".error-copy")!);
      await flush();
    });
    expect(spy).toHaveBeenCalledWith("DbOp: x");
    expect($(".confirm-title")!.textContent).toBe(title);
    expect($(".error-card")).not.toBeNull();
  });
});

describe("copyText without the clipboard interface", () => {
  it("copies from a selected field it removes again", async () => {
    const nav = {} as Navigator;
    let selected = "";
    const exec = vi.fn(() => {
      const area = document.querySelector<HTMLTextAreaElement>("textarea[readonly]")!;
      selected = area.value.slice(area.selectionStart, area.selectionEnd);
      return true;
    });
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    expect(await copyText("detail", nav, document)).toBe(true);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(selected).toBe("detail");
    expect(document.querySelector("textarea[readonly]")).toBeNull();
  });
});
