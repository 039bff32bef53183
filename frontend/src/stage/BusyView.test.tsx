import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  await act(flush);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const $ = (sel: string) => container.querySelector<HTMLElement>(sel);
const rows = () => [...container.querySelectorAll(".busy-activity")].map((r) => r.textContent);

async function startTurn() {
  act(() => store.set({ inputText: "go" }));
  await act(async () => {
    fireEvent.click($(".send-btn")!);
    await flush();
  });
}

describe("the busy view", () => {
  it("shows while a turn runs with no work on the stage, with the last five calls", async () => {
    expect($(".stage-busy")).toBeNull();
    await startTurn();
    expect($(".stage .stage-busy-kibo")!.getAttribute("aria-label")).toBe("[busy_thinking_aria]");
    act(() => {
      for (let i = 1; i <= 6; i++) {
        fake.emit("dw_event", {
          type: "tool_use",
          id: `c${i}`,
          name: "write_file",
          input: { path: `f${i}` },
        });
      }
      fake.emit("dw_event", { type: "tool_result", id: "c6", status: "success" });
    });
    expect(rows()).toEqual([
      "✍️[tool_writing]f2",
      "✍️[tool_writing]f3",
      "✍️[tool_writing]f4",
      "✍️[tool_writing]f5",
      "✅[tool_writing]f6",
    ]);
    expect(store.get().stepCount).toBe(6);
    act(() => fake.emit("dw_event", { type: "done" }));
    act(() => void vi.advanceTimersByTime(1_499));
    expect(rows()).toHaveLength(5);
    act(() => void vi.advanceTimersByTime(1));
    expect(rows()).toEqual([]);
    expect(store.get().stepCount).toBe(6);
  });

  it("the stop button stops the turn: idle once cancel_xiaomu answered, rows gone", async () => {
    await startTurn();
    act(() => fake.emit("dw_event", { type: "tool_use", id: "a", name: "shell", input: {} }));
    await act(async () => {
      fireEvent.click($(".stage-busy-cancel")!);
      await flush();
    });
    expect(store.get().busy).toBe(true);
    await act(async () => {
      fake.last("cancel_xiaomu").reply.resolve(true);
      await flush();
    });
    expect($(".stage-busy")).toBeNull();
    expect([store.get().activities, store.get().stepCount]).toEqual([[], 0]);
  });

  it("gives way to the frame once a page is shown", async () => {
    await startTurn();
    act(() => store.set({ frameAddress: "asset://localhost/x?t=1" }));
    expect($(".stage-busy")).toBeNull();
  });
});
