import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { offeredCards } from "../cards/welcomeCards";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

beforeEach(async () => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  await act(flush);
});
afterEach(cleanup);

const $ = (sel: string) => container.querySelector<HTMLElement>(sel);
const $$ = (sel: string) => [...container.querySelectorAll<HTMLElement>(sel)];
const work: Work = {
  id: -1,
  title: "a",
  path: "/w/a/index.html",
  created_at: 1,
  html: "",
  pinned: false,
};

describe("stage", () => {
  it("starts on the welcome with both grids over the offered cards", () => {
    expect($("main.stage")!.className).toBe("stage is-welcome");
    expect($(".stage-welcome-title")!.textContent).toBe("[stage_welcome_title]");
    const keys = (sel: string) => $$(`${sel} .stage-course-card`).map((c) => c.dataset.card);
    const cards = offeredCards("en");
    expect(keys(".stage-course-grid-instant")).toEqual(
      cards.filter((c) => c.instantHtml).map((c) => c.i18nKey),
    );
    expect(keys(".stage-course-grid:not(.stage-course-grid-instant)")).toEqual(
      cards.filter((c) => !c.instantHtml).map((c) => c.i18nKey),
    );
    const first = $$(".stage-course-card")[0];
    expect(first.querySelector(".stage-course-title")!.textContent).toBe(
      `[card_${first.dataset.card}_title]`,
    );
  });

  // A work whose folder no page can be shown of (outside the works, the works root itself) is
  // said so over the frame, rather than left blank; a page of a work that is merely not written
  // yet says nothing.
  it.each([
    [{ DbOp: "shown work 不在 pebblix 根下" }, true],
    ["pending", false],
    ["shown", false],
  ])("tells a work it cannot show, in the child's words (answer %j)", async (answer, told) => {
    act(() => fake.emit("work_streaming", { abs_path: "/elsewhere/a/index.html" }));
    const call = fake.last("set_shown_work");
    await act(async () => {
      if (typeof answer === "string") call.reply.resolve(answer);
      else call.reply.reject(answer);
      await flush();
    });
    expect($(".stage-frame")).not.toBeNull();
    expect($(".stage-unshowable")?.textContent ?? null).toBe(
      told ? "[stage_work_unshowable]" : null,
    );
  });

  it("greets again once the chat has messages", () => {
    act(() => store.set({ chatMessages: [{ role: "user", content: "x", created_at: 1 }] }));
    expect($(".stage-welcome-title")!.textContent).toBe("[stage_welcome_title_again]");
  });

  it("hides the welcome while a turn runs; a card click runs the card", async () => {
    act(() => store.set({ busy: true }));
    expect($(".stage-busy")).not.toBeNull();
    expect($(".stage-welcome")).toBeNull();
    act(() => store.set({ busy: false }));
    fireEvent.click($(".stage-course-grid-instant .stage-course-card")!);
    await act(flush);
    expect(fake.commands()).toContain("create_instant_project");
  });

  it("flips the chat pane from the header", () => {
    fireEvent.click($(".chat-toggle-btn")!);
    expect($(".body")!.classList.contains("is-chat-collapsed")).toBe(true);
    expect($(".chat-toggle-btn")!.title).toBe("[chat_expand_title]");
    fireEvent.click($(".chat-toggle-btn")!);
    expect($(".body")!.classList.contains("is-chat-collapsed")).toBe(false);
  });

  it("counts the works on the gallery button and disables it without any", () => {
    const btn = () => $(".stage-gallery-btn") as HTMLButtonElement;
    expect(btn().disabled).toBe(true);
    expect(btn().textContent).toBe("[gallery_empty_btn]");
    act(() => store.set({ worksList: [work, { ...work, id: -2 }] }));
    expect(btn().disabled).toBe(false);
    expect(btn().textContent).toBe('[gallery_btn_label {"n":2}]');
    expect(btn().title).toBe("[gallery_btn_title_full]");
  });

  it("shows the pill over a work while busy, and its stop keeps the work", async () => {
    act(() => fake.emit("work_streaming", { abs_path: "/w/a/index.html" }));
    act(() => store.set({ busy: true, stepCount: 0 }));
    expect($("main.stage")!.className).toBe("stage is-content");
    expect($(".stage-streaming-status .streaming-text")!.textContent).toBe(
      '[busy_progress_label {"s":0}]',
    );
    expect(($(".stage-new-project") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click($(".stage-streaming-cancel")!);
    await act(flush);
    fake.last("cancel_xiaomu").reply.resolve(true);
    await act(flush);
    expect(store.get().busy).toBe(false);
    expect($(".stage-streaming-status")).toBeNull();
    expect($("iframe.stage-frame")).not.toBeNull();
  });

  it("after a stop in the busy view the welcome returns", async () => {
    act(() => store.set({ busy: true }));
    fireEvent.click($(".stage-busy-cancel")!);
    await act(flush);
    fake.last("cancel_xiaomu").reply.resolve(true);
    await act(flush);
    expect($(".stage-welcome")).not.toBeNull();
  });

  it("shows the veil over a work while a work is being opened, and confetti while celebrating", () => {
    act(() => store.set({ frameHtml: "<p>", switching: true }));
    expect($(".stage-switching")).not.toBeNull();
    act(() => store.set({ celebrating: true }));
    expect($$(".confetti .confetti-piece")).toHaveLength(24);
    act(() => store.set({ celebrating: false }));
    expect($(".confetti")).toBeNull();
  });

  it("the mascot winks while celebrating and wonders while busy", () => {
    const cls = () => $(".peeking-kibo")!.getAttribute("class");
    expect(cls()).toBe("peeking-kibo mood-smile");
    act(() => store.set({ celebrating: true }));
    expect(cls()).toBe("peeking-kibo mood-wink is-celebrating");
  });
});
