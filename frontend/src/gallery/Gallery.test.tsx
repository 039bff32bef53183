import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";

let store: AppStore;
let container: HTMLElement;
const works: Work[] = [
  { id: -1, title: "pinned one", created_at: 1, html: "", pinned: true, path: "/w/p/index.html" },
  { id: -2, title: "rocket", created_at: 2, html: "", pinned: false, path: "/w/r/index.html" },
];

beforeEach(async () => {
  installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  await act(flush);
  act(() => store.set({ worksList: works, shownWorkId: -2 }));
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

  it("a card click closes the gallery and puts the work on the stage", () => {
    fireEvent.click($(".stage-gallery-btn")!);
    fireEvent.click(cards()[0]);
    expect($(".gallery-overlay")).toBeNull();
    expect(store.get()).toMatchObject({ shownWorkId: -1, currentProjectDir: "/w/p" });
    expect($("iframe.stage-frame")).not.toBeNull();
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
