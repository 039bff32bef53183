import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { createAppServices } from "../shell/appContext";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { createGalleryFlow } from "./galleryFlow";

const work: Work = {
  id: -3,
  title: "rocket",
  created_at: 1,
  html: "",
  pinned: false,
  path: "/w/rocket/index.html",
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setUp() {
  const fake = installFakeBridge();
  const store = createAppStore({ locale: "en" });
  const app = createAppServices(store, bridge, () => fakeT);
  return { fake, store, app, flow: createGalleryFlow(app) };
}

describe("picking a work", () => {
  it("shows it under the veil and makes its folder the project's", async () => {
    const { store, flow } = setUp();
    store.set({ galleryOpen: true });
    await flow.pickWork(work);
    expect(store.get()).toMatchObject({
      galleryOpen: false,
      shownWorkId: -3,
      framePath: work.path,
      currentProjectDir: "/w/rocket",
      switching: true,
    });
    vi.advanceTimersByTime(220);
    expect(store.get().switching).toBe(false);
  });

  it("only closes while the frame still shows it, and shows it again after another page", async () => {
    const { store, app, flow } = setUp();
    await flow.pickWork(work);
    const address = store.get().frameAddress;
    vi.setSystemTime(Date.now() + 5_000);
    await flow.pickWork(work);
    expect(store.get().frameAddress).toBe(address);
    app.frame.showPage("/w/game/index.html");
    await flow.pickWork(work);
    expect(store.get().framePath).toBe(work.path);
  });

  it("shows a work without a page inline, with no project folder", async () => {
    const { store, flow } = setUp();
    store.set({ currentProjectDir: "/w/x" });
    await flow.pickWork({ ...work, path: undefined, html: "<p>made</p>" });
    expect(store.get()).toMatchObject({ frameHtml: "<p>made</p>", currentProjectDir: null });
  });

  it("during a turn asks first; OK stops the turn and waits for the cancel", async () => {
    const { fake, store, app, flow } = setUp();
    store.set({ busy: true });
    const done = flow.pickWork(work);
    expect(store.get().dialog?.title).toBe("[confirm_switch_work_title]");
    app.dialogs.close("ok");
    await flush();
    expect(store.get().busy).toBe(true);
    expect(store.get().framePath).toBeNull();
    fake.last("cancel_xiaomu").reply.reject("gone");
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await done;
    expect(store.get()).toMatchObject({ busy: false, framePath: work.path });
  });

  it("during a turn, dismissing changes nothing", async () => {
    const { fake, store, app, flow } = setUp();
    store.set({ busy: true });
    const done = flow.pickWork(work);
    app.dialogs.close("cancel");
    await done;
    expect(store.get()).toMatchObject({ busy: true, framePath: null, shownWorkId: null });
    expect(fake.commands()).not.toContain("cancel_xiaomu");
  });
});
