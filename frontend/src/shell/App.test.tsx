import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { translator } from "../i18n";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { App } from "./App";
import { APP_VERSION } from "./version";

// The first history page and the works list, asked for by every start of the page.
const START_LOADS = ["load_history_page", "load_works"];

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} />).container;
});
afterEach(cleanup);

const $ = (sel: string) => container.querySelector<HTMLElement>(sel)!;

describe("the page frame", () => {
  it("draws the title bar, the layout, and stores the locale after the first draw", async () => {
    expect($(".titlebar .titlebar-name").textContent).toContain("Pebblix Zuva");
    expect(screen.getByText(`v${APP_VERSION}`).className).toBe("titlebar-version");
    expect($(".body > aside.chat")).not.toBeNull();
    expect($(".body > .pane-divider")).not.toBeNull();
    expect($(".body > main.stage")).not.toBeNull();
    expect(document.documentElement.lang).toBe("en");
    expect(localStorage.getItem("pebblix.locale")).toBe("en");
    await act(flush);
    expect(fake.listenerCount("close_request")).toBe(1);
  });

  it("places the language menu between the spacer and the window buttons", () => {
    const order = [...$(".titlebar").children].map((el) => el.className);
    expect(order).toEqual([
      "titlebar-brand",
      "titlebar-spacer",
      "titlebar-lang",
      "titlebar-controls",
    ]);
  });

  it("a language change redraws the title bar and is stored", () => {
    act(() => void fireEvent.click($(".tb-lang-btn")));
    act(() => void fireEvent.click(screen.getByRole("menuitem", { name: "日本語" })));
    expect(store.get().locale).toBe("ja");
    expect(localStorage.getItem("pebblix.locale")).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect($(".tb-btn-close").title).toBe(translator("ja")("win_close"));
  });
});

describe("title bar", () => {
  it.each`
    what                         | target            | detail | drag | maximise
    ${"a press on the bar"}      | ${".titlebar"}    | ${1}   | ${1} | ${0}
    ${"a double click"}          | ${".titlebar"}    | ${2}   | ${0} | ${1}
    ${"a third press"}           | ${".titlebar"}    | ${3}   | ${0} | ${0}
    ${"a press on a button"}     | ${".tb-btn-min"}  | ${1}   | ${0} | ${0}
    ${"a press on the language"} | ${".tb-lang-btn"} | ${1}   | ${0} | ${0}
  `("$what: drag $drag, maximise $maximise", ({ target, detail, drag, maximise }) => {
    fireEvent.mouseDown($(target), { button: 0, detail });
    expect(fake.window.startDragging).toHaveBeenCalledTimes(drag);
    expect(fake.window.toggleMaximize).toHaveBeenCalledTimes(maximise);
  });

  it("a press of another button never drags", () => {
    fireEvent.mouseDown($(".titlebar"), { button: 2, detail: 1 });
    expect(fake.window.startDragging).not.toHaveBeenCalled();
  });

  it("minimise and maximise go to the shell, close goes to the close flow", () => {
    fireEvent.click($(".tb-btn-min"));
    fireEvent.click($(".tb-btn-max"));
    expect(fake.window.minimize).toHaveBeenCalledTimes(1);
    expect(fake.window.toggleMaximize).toHaveBeenCalledTimes(1);
    fireEvent.click($(".tb-btn-close"));
    expect(fake.commandsExcept(...START_LOADS)).toEqual(["force_close"]);
    expect(fake.window.close).not.toHaveBeenCalled();
  });

  it("the close button asks first while a turn runs", () => {
    act(() => store.set({ busy: true }));
    act(() => void fireEvent.click($(".tb-btn-close")));
    expect($(".confirm-modal")).not.toBeNull();
    expect(fake.commandsExcept(...START_LOADS)).toEqual([]);
  });
});
