import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { createAppServices } from "../shell/appContext";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { stageView } from "../stage/stageLogic";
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
      shownWork: work.path,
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
    expect(store.get()).toMatchObject({ busy: true, framePath: null, shownWork: null });
    expect(fake.commands()).not.toContain("cancel_xiaomu");
  });
});

/** Answers the pending calls of `cmd` with `value`, then lets the flow go on. */
async function answer(fake: ReturnType<typeof installFakeBridge>, cmd: string, value: unknown) {
  await flush();
  fake.last(cmd).reply.resolve(value);
  await flush();
}

const quiet = () => vi.spyOn(console, "error").mockImplementation(() => {});

describe("renaming", () => {
  it.each([
    ["the same text", "rocket", null],
    ["only spaces added", "  rocket ", null],
    ["a new name, trimmed", " moon base ", "moon base"],
    ["an empty text, which restores the folder's name", "   ", ""],
  ])("%s", async (_n, draft, sent) => {
    const { fake, store, flow } = setUp();
    flow.startRename(work);
    expect(store.get()).toMatchObject({ renamingWork: work.path, renameDraft: "rocket" });
    flow.editRename(draft);
    const done = flow.commitRename(work);
    expect(store.get().renamingWork).toBeNull();
    if (sent === null) {
      await done;
      expect(fake.commands()).toEqual([]);
      return;
    }
    await flush();
    expect(fake.last("set_work_title").args).toEqual({ path: work.path, title: sent });
    await answer(fake, "set_work_title", null);
    await answer(fake, "load_works", [{ ...work, title: sent || "folder" }]);
    await done;
    expect(store.get().worksList[0].title).toBe(sent || "folder");
    expect(store.get().dialog).toBeNull();
  });

  it("sends nothing for a work without a page", async () => {
    const { fake, flow } = setUp();
    flow.startRename({ ...work, path: undefined });
    flow.editRename("other");
    await flow.commitRename({ ...work, path: undefined });
    expect(fake.commands()).toEqual([]);
  });

  it.each(["set_work_title", "load_works"])(
    "a failing %s shows the notice, title only",
    async (failing) => {
      const { fake, store, flow } = setUp();
      const error = quiet();
      store.set({ worksList: [work] });
      flow.startRename(work);
      flow.editRename("moon");
      const done = flow.commitRename(work);
      if (failing === "load_works") await answer(fake, "set_work_title", null);
      await flush();
      fake.last(failing).reply.reject("disk full");
      await done;
      expect(error).toHaveBeenCalledWith("set_work_title failed", "disk full");
      expect(store.get().dialog).toMatchObject({ title: "[gallery_rename_fail]", cancelText: "" });
      expect(store.get().dialog?.body).toBeUndefined();
      expect(store.get().worksList).toEqual([work]);
    },
  );

  it("moves to another card, and cancelling keeps the title", () => {
    const { store, flow } = setUp();
    flow.startRename(work);
    flow.editRename("half typed");
    flow.startRename({ ...work, id: -4, title: "boat", path: "/w/boat/index.html" });
    expect(store.get()).toMatchObject({ renamingWork: "/w/boat/index.html", renameDraft: "boat" });
    flow.cancelRename();
    expect(store.get().renamingWork).toBeNull();
  });
});

describe("deleting one work", () => {
  const other: Work = { ...work, id: -9, title: "boat", path: "/w/boat/index.html" };

  it("asks first (danger, with the title); dismissing changes nothing", async () => {
    const { fake, store, app, flow } = setUp();
    const done = flow.deleteWork(work);
    expect(store.get().dialog).toMatchObject({
      title: '[confirm_delete_one_title {"title":"rocket"}]',
      body: "[confirm_delete_one_body]",
      okText: "[confirm_delete_one_ok]",
      cancelText: "[confirm_delete_one_cancel]",
      danger: true,
    });
    app.dialogs.close("dismiss");
    await done;
    expect(fake.commands()).toEqual([]);
  });

  it("the shown work: the frame clears and the list is reloaded", async () => {
    const { fake, store, app, flow } = setUp();
    await flow.pickWork(other);
    store.set({ currentProjectDir: "/w/elsewhere", worksList: [work, other] });
    const done = flow.deleteWork(other);
    app.dialogs.close("ok");
    await flush();
    expect(fake.last("delete_work").args).toEqual({ workId: -9, path: other.path });
    await answer(fake, "delete_work", null);
    await answer(fake, "load_works", [work]);
    await done;
    expect(store.get()).toMatchObject({
      worksList: [work],
      shownWork: null,
      frameAddress: "",
      framePath: null,
      currentProjectDir: "/w/elsewhere",
    });
  });

  it.each([
    ["C:\\w\\rocket\\INDEX.HTML", "C:/w/rocket/index.html", true],
    ["/w/rocket", "/w/rocket/index.html", true],
    ["/w/rocket//", "/w/rocket/Index.Html", true],
    ["/w/rocketry", "/w/rocket/index.html", false],
    ["/W/rocket", "/w/rocket/index.html", false],
  ])("current folder %j against the page %j: cleared %s", async (dir, path, cleared) => {
    const { fake, store, app, flow } = setUp();
    // another work is marked as shown; the current project is the deleted one's folder
    await flow.pickWork(other);
    store.set({ currentProjectDir: dir });
    const done = flow.deleteWork({ ...work, path });
    app.dialogs.close("ok");
    await answer(fake, "delete_work", null);
    await answer(fake, "load_works", [other]);
    await done;
    expect(store.get().shownWork).toBe(other.path);
    expect(store.get().currentProjectDir).toBe(cleared ? null : dir);
    expect(store.get().framePath).toBe(cleared ? null : other.path);
  });

  it("a work without a page is deleted by id", async () => {
    const { fake, app, flow } = setUp();
    const done = flow.deleteWork({ ...work, path: undefined });
    app.dialogs.close("ok");
    await flush();
    expect(fake.last("delete_work").args).toEqual({ workId: -3, path: null });
    await answer(fake, "delete_work", null);
    await answer(fake, "load_works", []);
    await done;
  });

  it.each(["delete_work", "load_works"])(
    "a failing %s keeps the state and tells",
    async (failing) => {
      const { fake, store, app, flow } = setUp();
      const error = quiet();
      await flow.pickWork(work);
      store.set({ worksList: [work, other] });
      const before = store.get();
      const done = flow.deleteWork(work);
      app.dialogs.close("ok");
      if (failing === "load_works") await answer(fake, "delete_work", null);
      await flush();
      fake.last(failing).reply.reject("busy");
      await done;
      expect(error).toHaveBeenCalledWith("delete_work failed", "busy");
      expect(store.get()).toMatchObject({
        dialog: { title: "[alert_delete_fail_title]", body: "[delete_fail_tip]" },
        shownWork: before.shownWork,
        framePath: before.framePath,
        currentProjectDir: before.currentProjectDir,
        worksList: before.worksList,
      });
    },
  );
});

describe("clearing all works", () => {
  const two = [work, { ...work, id: -4, path: "/w/b/index.html" }];

  function clearThrough(
    app: ReturnType<typeof setUp>["app"],
    flow: ReturnType<typeof setUp>["flow"],
  ) {
    const done = flow.clearAll();
    app.dialogs.close("ok");
    app.dialogs.close("ok");
    return done;
  }

  it("asks twice, both dangerous, with the listed count; then clears and tells the removed count", async () => {
    const { fake, store, app, flow } = setUp();
    await flow.pickWork(work);
    store.set({ worksList: two });
    const done = flow.clearAll();
    expect(store.get().dialog).toMatchObject({
      title: '[confirm_clear_all_title {"n":2}]',
      body: "[confirm_clear_all_body]",
      okText: "[confirm_clear_all_ok]",
      cancelText: "[confirm_clear_all_cancel]",
      danger: true,
    });
    app.dialogs.close("ok");
    expect(store.get().dialog).toMatchObject({
      title: "[confirm_clear_all2_title]",
      body: "[confirm_clear_all2_body]",
      okText: "[confirm_clear_all2_ok]",
      cancelText: "[confirm_clear_all2_cancel]",
      danger: true,
    });
    expect(fake.commands()).toEqual([]);
    app.dialogs.close("ok");
    await answer(fake, "clear_all_works", 5);
    await answer(fake, "load_works", []);
    await done;
    expect(store.get()).toMatchObject({
      worksList: [],
      shownWork: null,
      currentProjectDir: null,
      frameAddress: "",
      dialog: { title: "[alert_cleared_title]", body: '[alert_cleared_body {"n":5}]' },
    });
  });

  it.each([
    ["the first", ["dismiss"]],
    ["the second", ["ok", "cancel"]],
  ] as const)("dismissing %s step clears nothing", async (_n, outcomes) => {
    const { fake, store, app, flow } = setUp();
    store.set({ worksList: two });
    const done = flow.clearAll();
    for (const o of outcomes) app.dialogs.close(o);
    await done;
    expect(fake.commands()).toEqual([]);
    expect(store.get().dialog).toBeNull();
  });

  it.each(["clear_all_works", "load_works"])(
    "a failing %s tells and leaves the state",
    async (failing) => {
      const { fake, store, app, flow } = setUp();
      const error = quiet();
      await flow.pickWork(work);
      store.set({ worksList: two });
      const done = clearThrough(app, flow);
      if (failing === "load_works") await answer(fake, "clear_all_works", 2);
      await flush();
      fake.last(failing).reply.reject("no root");
      await done;
      expect(error).toHaveBeenCalledWith("clear_all_works failed", "no root");
      expect(store.get()).toMatchObject({
        dialog: { title: "[alert_clear_fail_title]", body: "[clear_fail_tip]" },
        worksList: two,
        shownWork: work.path,
        framePath: work.path,
        currentProjectDir: "/w/rocket",
      });
    },
  );

  it("during a turn the turn goes on: the busy view, and its next page shows", async () => {
    const { fake, store, app, flow } = setUp();
    await flow.pickWork(work);
    store.set({ worksList: two, busy: true });
    const done = clearThrough(app, flow);
    await answer(fake, "clear_all_works", 2);
    await answer(fake, "load_works", []);
    await done;
    expect(fake.commands()).not.toContain("cancel_xiaomu");
    expect(store.get()).toMatchObject({ busy: true, frameAddress: "", framePath: null });
    expect(stageView(store.get())).toBe("busy");
  });
});
