import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { App } from "../shell/App";
import { bridge, invoke, listenScoped } from "./bridge";

// The first history page and the works list, asked for by every start of the page.
const START_LOADS = ["load_history_page", "load_works"];

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(cleanup);

describe("invoke", () => {
  it("passes the arguments, an empty object when there are none", () => {
    void invoke("load_works");
    void invoke("kid_kv_del", { projectDir: "/p", key: "k" });
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["load_works", {}],
      ["kid_kv_del", { projectDir: "/p", key: "k" }],
    ]);
  });

  it.each([{ DbOp: "打不开" }, "NoApiKey", "Command x not found"])(
    "rejects with the error value itself: %j",
    async (error) => {
      const p = invoke("load_works");
      fake.last("load_works").reply.reject(error);
      await expect(p).rejects.toBe(error);
    },
  );

  it("rejects instead of throwing when the shell's global is missing", async () => {
    delete window.__PEBBLIX__;
    await expect(invoke("load_works")).rejects.toBeInstanceOf(Error);
  });
});

describe("listenScoped", () => {
  it("delivers payloads until stopped", async () => {
    const seen: unknown[] = [];
    const stop = listenScoped("dw_event", (p) => seen.push(p));
    await flush();
    fake.emit("dw_event", { type: "done" });
    stop();
    fake.emit("dw_event", { type: "late" });
    expect(seen).toEqual([{ type: "done" }]);
    expect(fake.listenerCount("dw_event")).toBe(0);
  });

  it("removes a listener whose registration completes after it was stopped", async () => {
    fake.holdListens = true;
    const handler = vi.fn();
    const stop = listenScoped("work_streaming", handler);
    stop();
    fake.releaseListens();
    await flush();
    expect(fake.listenerCount("work_streaming")).toBe(0);
    fake.emit("work_streaming", { abs_path: "/x/index.html" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("stopping twice is harmless", async () => {
    const stop = listenScoped("ask_progress", () => {});
    await flush();
    stop();
    stop();
    expect(fake.listenerCount("ask_progress")).toBe(0);
  });

  it("a failed registration leaves the page working", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.listen = () => Promise.reject("no events");
    const stop = listenScoped("dw_event", () => {});
    await flush();
    stop();
    expect(warn).toHaveBeenCalled();
  });
});

describe("the application's listeners", () => {
  it("registered after the page went away are removed at once", async () => {
    fake.holdListens = true;
    const { unmount } = render(<App store={createAppStore()} bridge={bridge} />);
    unmount();
    await act(async () => {
      fake.releaseListens();
      await flush();
    });
    expect(fake.listenerCount("close_request")).toBe(0);
    fake.emit("close_request");
    expect(fake.commandsExcept(...START_LOADS)).toEqual([]);
  });

  it("close_request reaches the close flow while the page is up", async () => {
    render(<App store={createAppStore()} bridge={bridge} />);
    await act(flush);
    act(() => fake.emit("close_request"));
    expect(fake.commandsExcept(...START_LOADS)).toEqual(["force_close"]);
  });
});
