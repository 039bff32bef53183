import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";

let store: AppStore;
let fake: FakeBridge;
let container: HTMLElement;
const works: Work[] = [
  { id: -1, title: "pinned one", created_at: 1, html: "", pinned: true, path: "/w/p/index.html" },
  { id: -2, title: "rocket", created_at: 2, html: "", pinned: false, path: "/w/r/index.html" },
];

beforeEach(async () => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  await act(flush);
  act(() => store.set({ worksList: works, shownWork: "/w/r/index.html" }));
});
afterEach(cleanup);

const $ = (sel: string) => container.querySelector<HTMLElement>(sel);
const cards = () => [...container.querySelectorAll<HTMLElement>(".gallery-card")];

describe("gallery", () => {
  it("opens from the header with the works in list order and their marks", () => {
    expect($(".gallery-overlay")).toBeNull();
    fireEvent.click($(".stage-gallery-btn")!);
    expect($(".gallery-title")!.textContent).toBe('[gallery_modal_title {"n":2}]');
    expect(cards().map((c) => [c.title, c.className])).toEqual([
      ["pinned one", "gallery-card is-pinned"],
      ["rocket", "gallery-card is-active"],
    ]);
    expect(cards()[0].querySelector(".gallery-card-icon")!.textContent).toBe("📌");
  });

  it("a card is reached by Tab and opened by Enter or Space like a click", () => {
    for (const key of ["Enter", " "]) {
      fireEvent.click($(".stage-gallery-btn")!);
      const card = cards()[1];
      expect(card.tabIndex).toBe(0);
      card.focus();
      fireEvent.keyDown(card, { key });
      expect($(".gallery-overlay")).toBeNull();
    }
    // A key on one of its buttons stays the button's.
    fireEvent.click($(".stage-gallery-btn")!);
    fireEvent.keyDown(cards()[0].querySelector(".gallery-card-rename")!, { key: "Enter" });
    expect($(".gallery-overlay")).not.toBeNull();
  });

  it("a card click closes the gallery and puts the work on the stage", () => {
    fireEvent.click($(".stage-gallery-btn")!);
    fireEvent.click(cards()[0]);
    expect($(".gallery-overlay")).toBeNull();
    expect(store.get()).toMatchObject({ shownWork: "/w/p/index.html", currentProjectDir: "/w/p" });
    expect($("iframe.stage-frame")).not.toBeNull();
  });

  it("takes the keyboard in, keeps Tab and Shift+Tab inside, and gives it back to its button", () => {
    const button = $(".stage-gallery-btn")!;
    button.focus();
    fireEvent.click(button);
    const first = cards()[0];
    expect(document.activeElement).toBe(first);
    const inside = [
      ...$(".gallery-modal")!.querySelectorAll<HTMLElement>("button, [tabindex='0']"),
    ];
    const tab = (shiftKey = false) =>
      fireEvent.keyDown(document.activeElement ?? window, { key: "Tab", shiftKey });
    // Shift+Tab before the first control wraps to the last, Tab after the last to the first.
    inside[0].focus();
    tab(true);
    expect(document.activeElement).toBe(inside.at(-1));
    inside[0].focus();
    fireEvent.keyDown(inside[0], { key: "Unidentified", keyCode: 9, shiftKey: true });
    expect(document.activeElement).toBe(inside.at(-1));
    tab();
    expect(document.activeElement).toBe(inside[0]);
    // With the focus lost to the page (a card gone under it), Tab comes back into the panel.
    (document.activeElement as HTMLElement).blur();
    tab();
    expect(document.activeElement).toBe(inside[0]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect($(".gallery-overlay")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("shows the focus it puts on the first card, also when a click opened it", () => {
    fireEvent.pointerDown($(".stage-gallery-btn")!);
    fireEvent.click($(".stage-gallery-btn")!);
    expect(document.activeElement).toBe(cards()[0]);
    expect(cards()[0].hasAttribute("data-focus-shown")).toBe(true);
    fireEvent.pointerDown(cards()[1]);
    expect(cards()[0].hasAttribute("data-focus-shown")).toBe(false);
  });

  // Only the cards around the view are drawn. The one Tab reaches next is always in the page
  // before the key is let go, so the trap never takes the last card drawn for the last card.
  it("draws the card after the focused one before the scroll catches up", () => {
    const many: Work[] = Array.from({ length: 400 }, (_, n) => ({
      id: n + 1,
      title: `work ${n}`,
      created_at: 1000 - n,
      html: "",
      pinned: false,
      path: `/w/${n}/index.html`,
    }));
    act(() => store.set({ worksList: many }));
    fireEvent.click($(".stage-gallery-btn")!);
    const drawn = cards();
    expect(drawn.length).toBeLessThan(many.length);
    for (const [from, label] of [
      [drawn.at(-1)!, "the last card drawn"],
      [drawn.at(-1)!.querySelector<HTMLElement>(".gallery-card-rename")!, "its last button"],
    ] as const) {
      act(() => from.focus());
      const next = cards().find((c) => c.title === `work ${drawn.length}`);
      expect(next, label).toBeDefined();
      const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
      act(() => void from.dispatchEvent(tab));
      // The browser's own step goes on to the next card: the trap does not wrap to the first.
      expect(tab.defaultPrevented, label).toBe(false);
      expect(document.activeElement, label).toBe(from);
    }
  });

  // The delete confirmation over the gallery has the keyboard: a Tab stays on its buttons (never
  // out to the title bar), and Enter or Space there press the cancel button.
  it.each`
    press
    ${"Enter"}
    ${" "}
  `("Tab then $press in the delete confirmation keeps the work", ({ press }) => {
    fireEvent.click($(".stage-gallery-btn")!);
    fireEvent.click(cards()[0].querySelector(".gallery-card-delete")!);
    expect(document.activeElement).toBe($(".confirm-ok"));
    const key = (type: "keyDown" | "keyUp", init: KeyboardEventInit) =>
      act(() => void fireEvent[type](document.activeElement!, init));
    for (let i = 0; i < 3; i++) {
      key("keyDown", { key: "Tab" });
      expect(document.activeElement!.closest(".confirm-modal")).not.toBeNull();
    }
    expect(document.activeElement).toBe($(".confirm-cancel"));
    key("keyDown", { key: press });
    key("keyUp", { key: press });
    expect($(".confirm-modal")).toBeNull();
    expect($(".gallery-overlay")).not.toBeNull();
    expect(fake.commands()).not.toContain("delete_work");
  });

  it("starts on its close button when it holds no work", () => {
    act(() => store.set({ galleryOpen: true, worksList: [] }));
    expect(document.activeElement).toBe($(".gallery-close"));
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the overlay", () => fireEvent.click($(".gallery-overlay")!)],
    ["the close button", () => fireEvent.click($(".gallery-close")!)],
  ])("closes with %s, and not with a click inside the panel", (_n, closeIt) => {
    fireEvent.click($(".stage-gallery-btn")!);
    fireEvent.click($(".gallery-modal")!);
    expect($(".gallery-overlay")).not.toBeNull();
    act(closeIt);
    expect($(".gallery-overlay")).toBeNull();
  });
});

describe("gallery card actions", () => {
  const open = () => fireEvent.click($(".stage-gallery-btn")!);
  const input = () => $(".gallery-card-rename-input") as HTMLInputElement;

  it("rename: the box replaces the title, starts with it, focused; Enter saves", async () => {
    open();
    fireEvent.click(cards()[0].querySelector(".gallery-card-rename")!);
    expect(store.get()).toMatchObject({ galleryOpen: true, shownWork: "/w/r/index.html" });
    expect(cards()[0].querySelector(".gallery-card-title")).toBeNull();
    expect(input().value).toBe("pinned one");
    expect(input().maxLength).toBe(60);
    expect(input().placeholder).toBe("[gallery_rename_prompt]");
    expect(document.activeElement).toBe(input());
    fireEvent.click(input());
    fireEvent.change(input(), { target: { value: "my castle" } });
    const enter = fireEvent.keyDown(input(), { key: "Enter" });
    expect(enter).toBe(false);
    await act(flush);
    expect(fake.last("set_work_title").args).toEqual({
      path: "/w/p/index.html",
      title: "my castle",
    });
    expect(store.get()).toMatchObject({
      galleryOpen: true,
      shownWork: "/w/r/index.html",
      renamingWork: null,
    });
  });

  it("rename by keys: the keyboard stays on the renamed work's card where the list moves it", async () => {
    open();
    act(() => cards()[1].focus());
    fireEvent.focus(cards()[1]);
    fireEvent.click(cards()[1].querySelector(".gallery-card-rename")!);
    fireEvent.change(input(), { target: { value: "my rocket" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await act(flush);
    await act(async () => fake.last("set_work_title").reply.resolve(null));
    await act(flush);
    const renamed = { ...works[1], title: "my rocket" };
    await act(async () => fake.last("load_works").reply.resolve([renamed, works[0]]));
    await act(flush);
    expect(cards()[0].title).toBe("my rocket");
    expect(document.activeElement).toBe(cards()[0]);
  });

  it("rename of one of two works made in the same second (one id): only its card, its page", async () => {
    const twins: Work[] = [
      { id: -5, title: "twin a", created_at: 5, html: "", pinned: false, path: "/w/a/index.html" },
      { id: -5, title: "twin b", created_at: 5, html: "", pinned: false, path: "/w/b/index.html" },
    ];
    act(() => store.set({ worksList: twins }));
    open();
    fireEvent.click(cards()[1].querySelector(".gallery-card-rename")!);
    expect(
      cards().map((c) => !!c.querySelector(".gallery-card-rename-input")),
      "the rename box on the clicked card alone",
    ).toEqual([false, true]);
    fireEvent.change(input(), { target: { value: "twin c" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await act(flush);
    expect(fake.last("set_work_title").args).toEqual({ path: "/w/b/index.html", title: "twin c" });
  });

  it("marks the shown work's card alone: not its twin of the same id, still after its id changes", () => {
    const a: Work = {
      id: -5,
      title: "a",
      created_at: 5,
      html: "",
      pinned: false,
      path: "/w/a/index.html",
    };
    const b: Work = { ...a, title: "b", path: "/w/b/index.html" };
    act(() => store.set({ worksList: [a, b] }));
    open();
    fireEvent.click(cards()[1]);
    open();
    const marked = () => cards().map((c) => c.classList.contains("is-active"));
    expect(marked(), "the picked card alone").toEqual([false, true]);
    // Setting its title writes into its folder: the folder's time, and so the id, moves on.
    act(() => store.set({ worksList: [{ ...b, id: -6, title: "b2" }, a] }));
    expect(marked(), "the shown work's card after its id changed").toEqual([true, false]);
  });

  it("rename: Escape in the input ends it and closes the gallery; the cancel button only ends it", () => {
    open();
    fireEvent.click(cards()[1].querySelector(".gallery-card-rename")!);
    fireEvent.click($(".gallery-card-rename-no")!);
    expect(input()).toBeNull();
    expect($(".gallery-overlay")).not.toBeNull();
    fireEvent.click(cards()[1].querySelector(".gallery-card-rename")!);
    fireEvent.keyDown(input(), { key: "Escape" });
    expect($(".gallery-overlay")).toBeNull();
    expect(store.get().renamingWork).toBeNull();
  });

  it("an unfinished rename is there again when the gallery reopens", () => {
    open();
    fireEvent.click(cards()[1].querySelector(".gallery-card-rename")!);
    fireEvent.change(input(), { target: { value: "half" } });
    fireEvent.click($(".gallery-close")!);
    open();
    expect(input().value).toBe("half");
  });

  it("delete asks without picking; after the last work goes, the empty message and no clear-all", async () => {
    act(() => store.set({ worksList: [works[1]] }));
    open();
    expect($(".gallery-clear-all")!.title).toBe("[gallery_clear_all_title]");
    fireEvent.click(cards()[0].querySelector(".gallery-card-delete")!);
    expect($(".confirm-ok.is-danger")).not.toBeNull();
    fireEvent.click($(".confirm-ok")!);
    await act(flush);
    await act(async () => fake.last("delete_work").reply.resolve(null));
    await act(flush);
    await act(async () => fake.last("load_works").reply.resolve([]));
    await act(flush);
    expect($(".gallery-overlay")).not.toBeNull();
    expect($(".gallery-grid .gallery-empty")!.textContent).toBe("[gallery_empty_msg]");
    expect($(".gallery-clear-all")).toBeNull();
    expect(($(".stage-gallery-btn") as HTMLButtonElement).disabled).toBe(true);
    expect($("iframe.stage-frame")).toBeNull();
  });

  it("after a delete the keyboard is on the card now in its place, or the last; after a kept one on its ×", async () => {
    const three = [works[1], { ...works[1], id: -3, title: "moon", path: "/w/m/index.html" }];
    act(() => store.set({ worksList: [works[0], ...three] }));
    open();
    const remove = async (at: number, left: Work[]) => {
      const del = cards()[at].querySelector<HTMLElement>(".gallery-card-delete")!;
      act(() => del.focus());
      fireEvent.click(del);
      fireEvent.click($(".confirm-ok")!);
      await act(flush);
      await act(async () => fake.last("delete_work").reply.resolve(null));
      await act(flush);
      await act(async () => fake.last("load_works").reply.resolve(left));
      await act(flush);
    };
    await remove(1, [works[0], three[1]]);
    expect(document.activeElement).toBe(cards()[1]);
    expect(cards()[1].hasAttribute("data-focus-shown")).toBe(true);
    await remove(1, [works[0]]);
    expect(document.activeElement).toBe(cards()[0]);
    const del = cards()[0].querySelector<HTMLElement>(".gallery-card-delete")!;
    act(() => del.focus());
    fireEvent.click(del);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(del);
  });

  it.each([
    ["a delete", () => fireEvent.click(cards()[0].querySelector(".gallery-card-delete")!)],
    ["the clear-all", () => fireEvent.click($(".gallery-clear-all")!)],
  ])("Escape in %s confirmation closes only the confirmation", (_n, ask) => {
    open();
    act(ask);
    expect($(".confirm-modal")).not.toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect($(".confirm-modal")).toBeNull();
    expect($(".gallery-overlay")).not.toBeNull();
    expect(fake.commands()).not.toContain("delete_work");
    fireEvent.keyDown(window, { key: "Escape" });
    expect($(".gallery-overlay")).toBeNull();
  });
});

describe("a large gallery", () => {
  const many: Work[] = Array.from({ length: 10000 }, (_, i) => ({
    id: -(i + 1),
    title: `work ${i}`,
    created_at: i,
    html: "",
    pinned: false,
    path: `/w/${i}/index.html`,
  }));

  // jsdom lays out nothing: a panel 600 px high over a grid 840 px wide (four columns) with
  // cards 130 px high, the grid 60 px below the panel's top.
  const layOut = () => {
    const modal = $(".gallery-modal")!;
    const grid = $(".gallery-grid")!;
    Object.defineProperty(modal, "clientHeight", { value: 600, configurable: true });
    Object.defineProperty(grid, "clientWidth", { value: 840, configurable: true });
    Object.defineProperty(grid, "offsetTop", { value: 60, configurable: true });
    modal.getBoundingClientRect = () => new DOMRect(0, 0, 880, 600);
    grid.getBoundingClientRect = () => new DOMRect(20, 60 - modal.scrollTop, 840, 0);
    return modal;
  };
  const scrollTo = (modal: HTMLElement, top: number) =>
    act(() => {
      modal.scrollTop = top;
      fireEvent.scroll(modal);
    });
  const titles = () => cards().map((c) => c.title);

  it("draws the cards in view and a few rows around them, at their place in the whole grid", () => {
    const native = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get() {
        return this.classList.contains("gallery-card") ? 130 : 0;
      },
    });
    try {
      act(() => store.set({ worksList: many, shownWork: "/w/4/index.html" }));
      fireEvent.click($(".stage-gallery-btn")!);
      const modal = layOut();
      scrollTo(modal, 0);
      expect(cards().length).toBeLessThan(60);
      expect(titles().slice(0, 5)).toEqual(["work 0", "work 1", "work 2", "work 3", "work 4"]);
      expect(cards()[4].className).toBe("gallery-card is-active");
      const grid = $(".gallery-grid")!;
      expect(grid.style.paddingTop).toBe("0px");

      // Far down: the cards of those rows, the space of the rows above kept.
      scrollTo(modal, 60 + 1000 * 142);
      expect(titles()[0]).toBe(`work ${(1000 - 3) * 4}`);
      expect(grid.style.paddingTop).toBe(`${(1000 - 3) * 142}px`);
      expect(titles()).toContain("work 4000");

      // At the end: the last work, nothing left below.
      scrollTo(modal, 60 + 2500 * 142 - 600);
      expect(titles().at(-1)).toBe("work 9999");
      expect(grid.style.paddingBottom).toBe("0px");

      // A card far down acts like any other.
      fireEvent.click(cards().at(-1)!);
      expect(store.get()).toMatchObject({ galleryOpen: false, shownWork: "/w/9999/index.html" });
    } finally {
      Object.defineProperty(HTMLElement.prototype, "offsetHeight", native);
    }
  });

  it("draws the last cards at the end while the panel still scales up as it opens", () => {
    const native = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get() {
        if (this.classList.contains("gallery-card")) return 130;
        return this.classList.contains("gallery-modal") ? 600 : 0;
      },
    });
    try {
      act(() => store.set({ worksList: many }));
      fireEvent.click($(".stage-gallery-btn")!);
      const modal = layOut();
      // As WebKit reads an animation running: the scale a little larger at every reading, the
      // boxes on screen in 1/64 px.
      let scale = 0.96;
      const onScreen = (px: number) => Math.round(px * 64) / 64;
      modal.getBoundingClientRect = () => {
        scale = Math.min(1, scale + 0.0002);
        return new DOMRect(0, 0, onScreen(880 * scale), onScreen(600 * scale));
      };
      $(".gallery-grid")!.getBoundingClientRect = () =>
        new DOMRect(20, onScreen((60 - modal.scrollTop) * scale), 840, 0);
      scrollTo(modal, 0);
      expect(titles()[0]).toBe("work 0");
      scrollTo(modal, 60 + 2500 * 142 - 600);
      expect(titles().at(-1)).toBe("work 9999");
      expect($(".gallery-grid")!.style.paddingBottom).toBe("0px");
    } finally {
      Object.defineProperty(HTMLElement.prototype, "offsetHeight", native);
    }
  });
});
