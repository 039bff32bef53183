import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppServices } from "../shell/appContext";
import { createAppStore, type AppStore } from "../state/appState";
import { installFakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";
import { renderInApp } from "../test/renderInApp";
import { ConfirmDialog, OPENER_MARK } from "./ConfirmDialog";
import type { DialogRequest } from "./dialogRequest";
import type { Dialogs } from "./dialogs";

let store: AppStore;
let dialogs: Dialogs;
let container: HTMLElement;
let log: string[];

beforeEach(() => {
  installFakeBridge();
  store = createAppStore();
  const services = createAppServices(store, bridge, () => fakeT);
  dialogs = services.dialogs;
  container = renderInApp(<ConfirmDialog />, services).container;
  log = [];
});
afterEach(cleanup);

const $ = (sel: string) => container.querySelector<HTMLElement>(sel);

// Each action notes whether the dialog was already closed when it ran.
function confirmation(extra: Partial<DialogRequest> = {}): DialogRequest {
  const note = (name: string) => () => log.push(`${name}${store.get().dialog ? "(open)" : ""}`);
  return {
    title: "Title",
    body: "Body",
    okText: "Yes",
    cancelText: "No",
    onOk: note("ok"),
    onCancel: note("cancel"),
    onDismiss: note("dismiss"),
    ...extra,
  };
}

function open(request: DialogRequest) {
  act(() => dialogs.askConfirm(request));
}

// Keys go where the browser sends them: to the focused element.
const key = (init: KeyboardEventInit) => () =>
  fireEvent.keyDown(document.activeElement ?? window, init);
// The auto-repeat of an Enter held down since before the dialog opened.
const held = key({ key: "Enter", repeat: true });
const keyUp = (k: string) => () => fireEvent.keyUp(document.activeElement ?? window, { key: k });

describe("dialog actions", () => {
  it.each`
    way                              | act                                                                                        | actions                  | closed
    ${"OK button"}                   | ${() => fireEvent.click($(".confirm-ok")!)}                                                | ${["ok"]}                | ${true}
    ${"cancel button"}               | ${() => fireEvent.click($(".confirm-cancel")!)}                                            | ${["dismiss", "cancel"]} | ${true}
    ${"overlay click"}               | ${() => fireEvent.click($(".confirm-overlay")!)}                                           | ${["dismiss"]}           | ${true}
    ${"click inside the box"}        | ${() => fireEvent.click($(".confirm-body")!)}                                              | ${[]}                    | ${false}
    ${"Escape"}                      | ${key({ key: "Escape" })}                                                                  | ${["dismiss"]}           | ${true}
    ${"Enter on the focused OK"}     | ${key({ key: "Enter" })}                                                                   | ${["ok"]}                | ${true}
    ${"Enter on the focused cancel"} | ${() => ($(".confirm-cancel")!.focus(), key({ key: "Enter" })())}                          | ${["dismiss", "cancel"]} | ${true}
    ${"Enter with focus elsewhere"}  | ${() => ($(".confirm-ok")!.blur(), key({ key: "Enter" })())}                               | ${[]}                    | ${false}
    ${"Space on the focused OK"}     | ${() => (key({ key: " " })(), keyUp(" ")())}                                               | ${["ok"]}                | ${true}
    ${"Space on the focused cancel"} | ${() => ($(".confirm-cancel")!.focus(), key({ key: " " })(), keyUp(" ")())}                | ${["dismiss", "cancel"]} | ${true}
    ${"Space pressed down only"}     | ${key({ key: " " })}                                                                       | ${[]}                    | ${false}
    ${"Space let go only"}           | ${keyUp(" ")}                                                                              | ${[]}                    | ${false}
    ${"Tab, then Enter"}             | ${() => (key({ key: "Tab" })(), key({ key: "Enter" })())}                                  | ${["dismiss", "cancel"]} | ${true}
    ${"Tab twice, then Space"}       | ${() => (key({ key: "Tab" })(), key({ key: "Tab" })(), key({ key: " " })(), keyUp(" ")())} | ${["ok"]}                | ${true}
    ${"Shift+Enter"}                 | ${key({ key: "Enter", shiftKey: true })}                                                   | ${[]}                    | ${false}
    ${"Enter while composing"}       | ${key({ key: "Enter", isComposing: true })}                                                | ${[]}                    | ${false}
    ${"Enter of an input method"}    | ${key({ key: "Enter", keyCode: 229 })}                                                     | ${[]}                    | ${false}
    ${"a held Enter's repeats"}      | ${() => (held(), held())}                                                                  | ${[]}                    | ${false}
    ${"a held Enter, then Enter"}    | ${() => (held(), key({ key: "Enter" })())}                                                 | ${["ok"]}                | ${true}
    ${"held on cancel, then Enter"}  | ${() => ($(".confirm-cancel")!.focus(), held(), key({ key: "Enter" })())}                  | ${["dismiss", "cancel"]} | ${true}
  `("$way runs $actions after closing", ({ act: doIt, actions, closed }) => {
    open(confirmation());
    act(doIt);
    expect(log).toEqual(actions);
    expect(store.get().dialog === null).toBe(closed);
    expect($(".confirm-modal") === null).toBe(closed);
  });

  it("Enter does not also press the focused button", () => {
    open(confirmation());
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    act(() => void $(".confirm-ok")!.dispatchEvent(enter));
    expect(enter.defaultPrevented).toBe(true);
    expect(log).toEqual(["ok"]);
  });

  it("a dangerous confirmation confirms on Enter like any other", () => {
    open(confirmation({ danger: true }));
    expect($(".confirm-ok")!.className).toBe("confirm-ok is-danger");
    act(key({ key: "Enter" }));
    expect(log).toEqual(["ok"]);
  });

  it("a replaced dialog's actions never run", () => {
    open(
      confirmation({
        onOk: () => log.push("first ok"),
        onDismiss: () => log.push("first dismiss"),
      }),
    );
    open(confirmation({ title: "Second" }));
    expect($(".confirm-title")!.textContent).toBe("Second");
    act(key({ key: "Escape" }));
    expect(log).toEqual(["dismiss"]);
  });

  it("keeps its Escape from every other listener, and lets Escape pass once closed", () => {
    const seen: string[] = [];
    const under = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener("keydown", under);
    try {
      open(confirmation());
      act(() => void fireEvent.keyDown($(".confirm-ok")!, { key: "Escape" }));
      expect([log, seen]).toEqual([["dismiss"], []]);
      act(key({ key: "Escape" }));
      expect(seen).toEqual(["Escape"]);
    } finally {
      window.removeEventListener("keydown", under);
    }
  });

  // Tab and Shift+Tab go round the dialog's own buttons (WebKitGTK's Shift+Tab has no key name),
  // also from a focus that has left the dialog.
  it.each`
    start                | keys                                                     | focused
    ${".confirm-ok"}     | ${[{ key: "Tab" }]}                                      | ${".confirm-cancel"}
    ${".confirm-cancel"} | ${[{ key: "Tab" }]}                                      | ${".confirm-ok"}
    ${".confirm-ok"}     | ${[{ key: "Tab", shiftKey: true }]}                      | ${".confirm-cancel"}
    ${".confirm-cancel"} | ${[{ key: "Unidentified", keyCode: 9, shiftKey: true }]} | ${".confirm-ok"}
    ${".confirm-ok"}     | ${[{ key: "Tab" }, { key: "Tab" }, { key: "Tab" }]}      | ${".confirm-cancel"}
    ${".outside"}        | ${[{ key: "Tab" }]}                                      | ${".confirm-ok"}
    ${".outside"}        | ${[{ key: "Tab", shiftKey: true }]}                      | ${".confirm-ok"}
  `("from $start, $keys moves to $focused", ({ start, keys, focused }) => {
    const outside = document.body.appendChild(document.createElement("button"));
    outside.className = "outside";
    try {
      open(confirmation());
      (start === ".outside" ? outside : $(start)!).focus();
      for (const k of keys) {
        const e = new KeyboardEvent("keydown", { ...k, bubbles: true, cancelable: true });
        act(() => void document.activeElement!.dispatchEvent(e));
        expect(e.defaultPrevented).toBe(true);
      }
      expect(document.activeElement).toBe($(focused));
      expect(document.activeElement!.hasAttribute("data-focus-shown")).toBe(true);
      expect(log).toEqual([]);
    } finally {
      outside.remove();
    }
  });

  it("no key reaches a listener behind it while it is open", () => {
    const seen: string[] = [];
    const under = (e: Event) => void seen.push(`${e.type} ${(e as KeyboardEvent).key}`);
    const targets = [window, document, container];
    for (const t of targets) t.addEventListener("keydown", under);
    for (const t of targets) t.addEventListener("keyup", under);
    try {
      open(confirmation());
      act(key({ key: "Tab" }));
      act(key({ key: "a" }));
      act(keyUp("a"));
      act(key({ key: " " }));
      act(keyUp(" "));
      expect(log).toEqual(["dismiss", "cancel"]);
      expect(seen).toEqual([]);
    } finally {
      for (const t of targets) t.removeEventListener("keydown", under);
      for (const t of targets) t.removeEventListener("keyup", under);
    }
  });

  // The keyboard goes back to what had it when the dialog opened, marked so that it shows.
  it.each`
    way                | close
    ${"Escape"}        | ${key({ key: "Escape" })}
    ${"Tab, Enter"}    | ${() => (key({ key: "Tab" })(), key({ key: "Enter" })())}
    ${"cancel click"}  | ${() => fireEvent.click($(".confirm-cancel")!)}
    ${"OK click"}      | ${() => fireEvent.click($(".confirm-ok")!)}
    ${"overlay click"} | ${() => fireEvent.click($(".confirm-overlay")!)}
  `("closed by $way, it gives the focus back to its opener", ({ close }) => {
    const opener = document.body.appendChild(document.createElement("button"));
    try {
      opener.focus();
      open(confirmation());
      expect(document.activeElement).toBe($(".confirm-ok"));
      // Marked while its dialog is open, so that what shows only with the focus stays shown.
      expect(opener.hasAttribute(OPENER_MARK)).toBe(true);
      // A card's × shows only while marked or focused: the mark must still be on it when it
      // takes the focus back, or the focus finds it hidden.
      let markedWhenFocused: boolean | null = null;
      opener.addEventListener(
        "focus",
        () => (markedWhenFocused = opener.hasAttribute(OPENER_MARK)),
      );
      act(close);
      expect(document.activeElement).toBe(opener);
      expect(markedWhenFocused).toBe(true);
      expect(opener.hasAttribute("data-focus-shown")).toBe(true);
      expect(opener.hasAttribute(OPENER_MARK)).toBe(false);
    } finally {
      opener.remove();
    }
  });

  it("a chain of dialogs gives the focus back to the first one's opener; a gone opener leaves it be", () => {
    const opener = document.body.appendChild(document.createElement("button"));
    try {
      opener.focus();
      open(confirmation({ onOk: () => open(confirmation({ title: "Sure?" })) }));
      act(key({ key: "Enter" }));
      expect($(".confirm-title")!.textContent).toBe("Sure?");
      expect(document.activeElement).toBe($(".confirm-ok"));
      act(key({ key: "Escape" }));
      expect(document.activeElement).toBe(opener);
      open(confirmation());
      opener.remove();
      act(key({ key: "Escape" }));
      expect(document.activeElement).toBe(document.body);
    } finally {
      opener.remove();
    }
  });

  it("keys do nothing once the dialog is closed", () => {
    open(confirmation());
    act(key({ key: "Escape" }));
    act(key({ key: "Enter" }));
    act(key({ key: "Escape" }));
    expect(log).toEqual(["dismiss"]);
  });
});

describe("dialog drawing", () => {
  it("focuses the OK button when it opens, marked so that its ring shows after a click", () => {
    open(confirmation());
    expect(document.activeElement).toBe($(".confirm-ok"));
    expect($(".confirm-ok")!.hasAttribute("data-focus-shown")).toBe(true);
    // A press of the pointer hides it, as the pointer's own focus shows none.
    fireEvent.pointerDown($(".confirm-ok")!);
    expect($(".confirm-ok")!.hasAttribute("data-focus-shown")).toBe(false);
  });

  it("a notice has a title, its body and one got-it button", () => {
    act(() => dialogs.showNotice("Saved", "All good"));
    expect($(".confirm-title")!.textContent).toBe("Saved");
    expect($(".confirm-body")!.textContent).toBe("All good");
    expect($(".confirm-cancel")).toBeNull();
    expect($(".confirm-ok")!.textContent).toBe("[btn_got_it]");
    act(key({ key: "Enter" }));
    expect(store.get().dialog).toBeNull();
  });

  it.each`
    case                     | request                      | body          | cancel            | ok
    ${"empty body"}          | ${{ body: "" }}              | ${null}       | ${"No"}           | ${"Yes"}
    ${"no body"}             | ${{ body: undefined }}       | ${null}       | ${"No"}           | ${"Yes"}
    ${"no cancel text"}      | ${{ cancelText: undefined }} | ${"Body"}     | ${"[btn_cancel]"} | ${"Yes"}
    ${"empty cancel text"}   | ${{ cancelText: "" }}        | ${"Body"}     | ${null}           | ${"Yes"}
    ${"no or empty OK text"} | ${{ okText: "" }}            | ${"Body"}     | ${"No"}           | ${"[btn_ok]"}
    ${"line breaks in body"} | ${{ body: "one\ntwo" }}      | ${"one\ntwo"} | ${"No"}           | ${"Yes"}
  `("$case", ({ request, body, cancel, ok }) => {
    open(confirmation(request));
    expect($(".confirm-body")?.textContent ?? null).toBe(body);
    expect($(".confirm-cancel")?.textContent ?? null).toBe(cancel);
    expect($(".confirm-ok")!.textContent).toBe(ok);
  });

  it("draws texts as text, never as markup", () => {
    open(confirmation({ title: "<b>bold</b>", body: "<img src=x onerror=alert(1)>" }));
    expect($(".confirm-title")!.textContent).toBe("<b>bold</b>");
    expect(container.querySelector("img, b")).toBeNull();
  });
});
