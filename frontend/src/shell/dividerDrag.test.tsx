import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppStore, type AppStore } from "../state/appState";
import { installFakeBridge } from "../test/fakeBridge";
import { App } from "./App";
import { CHAT_WIDTH_KEY, chatWidthAt, loadChatWidth } from "./dividerDrag";

beforeEach(() => {
  localStorage.clear();
  installFakeBridge();
});
afterEach(cleanup);

describe("chat width from the pointer", () => {
  const body = { left: 100, width: 1000 };
  it.each`
    x       | width
    ${100}  | ${"15.0%"}
    ${-500} | ${"15.0%"}
    ${249}  | ${"15.0%"}
    ${250}  | ${"15.0%"}
    ${460}  | ${"36.0%"}
    ${600}  | ${"50.0%"}
    ${850}  | ${"75.0%"}
    ${1100} | ${"75.0%"}
    ${5000} | ${"75.0%"}
  `("x=$x gives $width", ({ x, width }) => {
    expect(chatWidthAt(x, body)).toBe(width);
  });

  it("a body of no width keeps the chat at the left limit", () => {
    expect(chatWidthAt(40, { left: 0, width: 0 })).toBe("15.0%");
  });
});

describe("stored chat width", () => {
  it("defaults to 36%", () => {
    expect(loadChatWidth()).toBe("36%");
  });

  it("uses a stored width unchanged", () => {
    localStorage.setItem(CHAT_WIDTH_KEY, "61.3%");
    expect(loadChatWidth()).toBe("61.3%");
  });

  it("falls back to 36% when storage cannot be read", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
    };
    expect(loadChatWidth(broken)).toBe("36%");
  });
});

describe("dragging the divider", () => {
  let store: AppStore;
  let container: HTMLElement;

  beforeEach(() => {
    store = createAppStore({ locale: "en", chatWidth: loadChatWidth() });
    container = render(<App store={store} bridge={bridge} />).container;
    const body = container.querySelector<HTMLElement>(".body")!;
    body.getBoundingClientRect = () => ({ left: 0, width: 800 }) as DOMRect;
  });

  const divider = () => container.querySelector<HTMLElement>(".pane-divider")!;
  const bodyEl = () => container.querySelector<HTMLElement>(".body")!;
  const chatWidthStyle = () => bodyEl().style.getPropertyValue("--chat-width");

  it("follows the pointer, clamps, and stores the width on release", () => {
    expect(chatWidthStyle()).toBe("36%");
    const press = fireEvent.mouseDown(divider(), { clientX: 288 });
    expect(press).toBe(false); // no text selection starts
    expect(divider().classList.contains("is-dragging")).toBe(true);
    expect(document.body.classList.contains("is-pane-dragging")).toBe(true);

    act(() => void fireEvent.mouseMove(window, { clientX: 400 }));
    expect(chatWidthStyle()).toBe("50.0%");
    act(() => void fireEvent.mouseMove(window, { clientX: 10 }));
    expect(chatWidthStyle()).toBe("15.0%");
    expect(localStorage.getItem(CHAT_WIDTH_KEY)).toBeNull();

    act(() => void fireEvent.mouseUp(window));
    expect(localStorage.getItem(CHAT_WIDTH_KEY)).toBe("15.0%");
    expect(divider().classList.contains("is-dragging")).toBe(false);
    expect(document.body.classList.contains("is-pane-dragging")).toBe(false);

    // The drag has ended: the pointer no longer moves the divider.
    act(() => void fireEvent.mouseMove(window, { clientX: 700 }));
    expect(chatWidthStyle()).toBe("15.0%");
  });

  it("survives a restart through the stored width", () => {
    fireEvent.mouseDown(divider(), { clientX: 288 });
    act(() => void fireEvent.mouseMove(window, { clientX: 790 }));
    act(() => void fireEvent.mouseUp(window));
    cleanup();
    const again = render(
      <App store={createAppStore({ chatWidth: loadChatWidth() })} bridge={bridge} />,
    ).container;
    expect(again.querySelector<HTMLElement>(".body")!.style.getPropertyValue("--chat-width")).toBe(
      "75.0%",
    );
  });

  it("does nothing while the chat is collapsed", () => {
    act(() => store.set({ chatCollapsed: true }));
    expect(bodyEl().classList.contains("is-chat-collapsed")).toBe(true);
    fireEvent.mouseDown(divider(), { clientX: 288 });
    act(() => void fireEvent.mouseMove(window, { clientX: 400 }));
    act(() => void fireEvent.mouseUp(window));
    expect(store.get().dragging).toBe(false);
    expect(chatWidthStyle()).toBe("36%");
    expect(localStorage.getItem(CHAT_WIDTH_KEY)).toBeNull();

    // Expanded again, the pane has the width it had.
    act(() => store.set({ chatCollapsed: false }));
    expect(chatWidthStyle()).toBe("36%");
  });

  it("keeps the width when storing it fails", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      fireEvent.mouseDown(divider(), { clientX: 288 });
      act(() => void fireEvent.mouseMove(window, { clientX: 600 }));
      act(() => void fireEvent.mouseUp(window));
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(chatWidthStyle()).toBe("75.0%");
    expect(store.get().dragging).toBe(false);
  });
});
