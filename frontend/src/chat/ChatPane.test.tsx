import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { App } from "../shell/App";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeT } from "../test/fakeT";

let fake: FakeBridge;
let store: AppStore;
let container: HTMLElement;

const works: Work[] = [
  { id: -1, title: "Cat", created_at: 1, html: "", path: "/w/cat/index.html", pinned: true },
  { id: -2, title: "Dog", created_at: 1, html: "", path: "/w/dog/index.html", pinned: false },
];

beforeEach(async () => {
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  container = render(<App store={store} bridge={bridge} translatorFor={() => fakeT} />).container;
  await act(async () => {
    fake.last("load_history_page").reply.resolve([]);
    fake.last("load_works").reply.resolve(works);
    await flush();
  });
});
afterEach(cleanup);

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => container.querySelector<T>(sel);
const input = () => $<HTMLTextAreaElement>(".chat textarea")!;
const type = (text: string) =>
  act(() => void fireEvent.change(input(), { target: { value: text } }));
const asks = () => fake.commands().filter((c) => c === "ask_xiaomu").length;

describe("the input", () => {
  // jsdom lays out nothing: a textarea here is 20 px a line inside 4 px of padding and a 1 px
  // border. Every write to the field's style is recorded.
  it("fits its text and its border, scrolls only past its largest height, and its style is written only when the text needs another height", () => {
    const lines = (el: HTMLTextAreaElement) => (el.value.match(/\n/g)?.length ?? 0) + 1;
    const proto = HTMLTextAreaElement.prototype;
    const props: Record<string, (this: HTMLTextAreaElement) => number> = {
      scrollHeight() {
        return 8 + 20 * lines(this);
      },
      clientHeight: () => 0,
      offsetHeight: () => 2,
      offsetWidth: () => 300,
    };
    for (const [k, get] of Object.entries(props))
      Object.defineProperty(proto, k, { get, configurable: true });
    const writes = new MutationObserver(() => {});
    try {
      const style = input().style;
      const shown = () => [style.height, style.overflowY];
      writes.observe(input(), { attributes: true, attributeFilter: ["style"] });
      type("a");
      expect(shown()).toEqual(["30px", "hidden"]);
      writes.takeRecords();
      for (const text of ["ab", "abc", ""]) type(text);
      expect(writes.takeRecords()).toHaveLength(0);
      type("1\n2");
      expect(shown()).toEqual(["50px", "hidden"]);
      type(Array(7).fill("x").join("\n"));
      expect(shown()).toEqual(["150px", "hidden"]);
      type(Array(8).fill("x").join("\n"));
      expect(shown()).toEqual(["160px", "auto"]);
    } finally {
      writes.disconnect();
      for (const k of Object.keys(props)) delete (proto as unknown as Record<string, unknown>)[k];
    }
  });

  it("the empty chat shows the greeting and no paging line", () => {
    expect($(".messages .msg-assistant")!.textContent).toBe("[msg_kibo][kibo_first_greeting]");
    expect($(".history-loader, .history-all-loaded")).toBeNull();
  });

  it.each`
    what                        | key                                    | sends
    ${"Enter"}                  | ${{ key: "Enter" }}                    | ${1}
    ${"Shift+Enter"}            | ${{ key: "Enter", shiftKey: true }}    | ${0}
    ${"Enter ending a compose"} | ${{ key: "Enter", isComposing: true }} | ${0}
    ${"Enter of an IME"}        | ${{ key: "Enter", keyCode: 229 }}      | ${0}
  `("$what sends $sends", async ({ key, sends }) => {
    type("line one\nline two");
    await act(async () => {
      const ev = fireEvent.keyDown(input(), key);
      void ev;
      await flush();
    });
    expect(asks()).toBe(sends);
  });

  it("a blank input sends nothing; a busy one is disabled with its busy title", async () => {
    type("   ");
    expect($<HTMLButtonElement>(".send-btn")!.disabled).toBe(true);
    await act(async () => void fireEvent.keyDown(input(), { key: "Enter" }));
    expect(asks()).toBe(0);
    type("hi");
    await act(async () => {
      fireEvent.click($(".send-btn")!);
      await flush();
    });
    expect(input().disabled).toBe(true);
    expect(input().value).toBe("");
    expect($(".send-btn")!.title).toBe("[send_busy_title]");
    expect($(".msg-user")!.textContent).toBe("[msg_you]hi");
    expect($(".busy")!.textContent).toBe("[busy_typing]");
  });

  it("shows the streamed progress in the busy bubble, reset at the turn's end", async () => {
    type("hi");
    await act(async () => {
      fireEvent.click($(".send-btn")!);
      await flush();
    });
    act(() => fake.emit("ask_progress", { char_count: 12, delta: "hello world!" }));
    expect($(".busy-chars")!.textContent).toBe('[busy_chars_written {"n":12}]');
    expect($(".busy-delta")!.textContent).toBe("…hello world!");
    await act(async () => {
      fake.last("ask_xiaomu").reply.reject("x");
      await flush();
    });
    expect([store.get().progressChars, store.get().progressDelta]).toEqual([0, ""]);
  });
});

// The field is disabled while a turn runs, which drops its focus.
describe("the focus after a turn", () => {
  const outside = () => $<HTMLButtonElement>(".stage-gallery-btn")!;
  it.each`
    what                                     | send       | meanwhile                                     | end          | focused
    ${"sent with Enter, answered"}           | ${"key"}   | ${() => {}}                                   | ${"resolve"} | ${"input"}
    ${"sent with Enter, failed"}             | ${"key"}   | ${() => {}}                                   | ${"reject"}  | ${"input"}
    ${"the child clicked elsewhere"}         | ${"key"}   | ${() => fireEvent.pointerDown(document.body)} | ${"resolve"} | ${"body"}
    ${"the child put the focus on a button"} | ${"key"}   | ${() => outside().focus()}                    | ${"resolve"} | ${"button"}
    ${"sent with the button"}                | ${"click"} | ${() => {}}                                   | ${"resolve"} | ${"body"}
  `("$what: the focus ends on the $focused", async ({ send, meanwhile, end, focused }) => {
    type("make a game");
    input().focus();
    await act(async () => {
      if (send === "key") fireEvent.keyDown(input(), { key: "Enter" });
      else fireEvent.click($(".send-btn")!);
      await flush();
    });
    expect(input().disabled).toBe(true);
    // What a disabled field does in the window (jsdom keeps the focus on it).
    act(() => {
      input().disabled = false;
      input().blur();
      input().disabled = true;
    });
    expect(document.activeElement).toBe(document.body);
    act(meanwhile);
    await act(async () => {
      if (end === "resolve")
        fake.last("ask_xiaomu").reply.resolve({ agent_result: { output: "ok" } });
      else fake.last("ask_xiaomu").reply.reject("HTTP 502");
      await flush();
    });
    expect(input().disabled).toBe(false);
    const want = { input: input(), body: document.body, button: outside() }[focused as string];
    expect(document.activeElement).toBe(want);
    if (focused === "input") expect(input().hasAttribute("data-focus-shown")).toBe(true);
  });
});

// jsdom lays out nothing: here the list is 600 px high over `height()` px of content, a position
// set on it is kept within them and told by one scroll event at the next step of the clock, as in
// the window, and the clock runs by hand, 16 ms a step.
function laidOutList(height: () => number) {
  const el = document.querySelector<HTMLElement>(".messages")!;
  let top = 0;
  let scrolled = false;
  const positions: number[] = [];
  Object.defineProperties(el, {
    scrollHeight: { configurable: true, get: height },
    clientHeight: { configurable: true, value: 600 },
    scrollTop: {
      configurable: true,
      get: () => top,
      set: (v: number) => {
        top = Math.round(Math.max(0, Math.min(v, height() - 600)));
        positions.push(top);
        scrolled = true;
      },
    },
  });
  const run = () => {
    for (let n = 0; n < 100 && (vi.getTimerCount() || scrolled); n++)
      act(() => {
        if (scrolled) fireEvent.scroll(el);
        scrolled = false;
        vi.advanceTimersByTime(16);
      });
  };
  return { el, positions, top: () => top, run };
}

describe("the list's way to its bottom", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
  afterEach(() => vi.useRealTimers());

  // The first page puts the list at its end; the child may scroll up, and on a busy machine the
  // scroll's event may come only after the card.
  it.each`
    what                                      | scrolledTo | told     | top
    ${"at the end of the list"}               | ${null}    | ${true}  | ${600}
    ${"never scrolled"}                       | ${null}    | ${false} | ${600}
    ${"scrolled up to read"}                  | ${200}     | ${true}  | ${200}
    ${"scrolled up, its event still to come"} | ${200}     | ${false} | ${200}
  `("$what: a new error card brought into view: $top", ({ scrolledTo, told, top }) => {
    let height = 1000;
    const list = laidOutList(() => height);
    act(() => store.set({ chatMessages: [{ role: "user", content: "hi", created_at: 1, id: 1 }] }));
    expect(list.top()).toBe(400);
    if (scrolledTo !== null) list.el.scrollTop = scrolledTo;
    if (told) list.run();
    height = 1200;
    act(() => store.set({ errorCard: { title: "T", tip: "tip", raw: "" } }));
    list.run();
    expect($(".error-card")).not.toBeNull();
    expect(list.top()).toBe(top);
  });

  // On a busy machine the window's own smooth scroll of the list set off from the top: its scroll
  // event there read as the child's scroll up, an older page came in during the turn and the view
  // stayed up there. The stand-in does as it did.
  it("a send and its reply are followed from where the list is, and no older page is asked for", async () => {
    let height = 3000;
    const list = laidOutList(() => height);
    list.el.scrollTo = ((o?: ScrollToOptions) => {
      if (o?.behavior === "smooth") list.el.scrollTop = 10;
      else list.el.scrollTop = o?.top ?? 0;
    }) as HTMLElement["scrollTo"];
    const rows = Array.from({ length: 20 }, (_, i) => ({
      role: i % 2 ? "assistant" : "user",
      content: `seed ${i}`,
      created_at: 1,
      id: i + 1,
    }));
    act(() => store.set({ chatMessages: rows, historyLoaded: 20, historyComplete: false }));
    list.run();
    expect(list.top()).toBe(2400);
    type("one more");
    height = 3120;
    await act(async () => {
      fireEvent.keyDown(input(), { key: "Enter" });
      await flush();
    });
    list.run();
    height = 3240;
    await act(async () => {
      fake.last("ask_xiaomu").reply.resolve({ agent_result: { output: "Here." } });
      await flush();
    });
    list.run();
    expect(fake.commands().filter((c) => c === "load_history_page")).toHaveLength(1);
    expect(Math.min(...list.positions)).toBe(2400);
    expect(list.top()).toBe(2640);
    expect($(".messages .msg:last-child")!.textContent).toBe("[msg_kibo]Here.");
  });
});

describe("the @ picker", () => {
  it("opens on a trailing @, stays while typing on, closes with no @ left", () => {
    type("make @");
    expect($(".ref-picker")!.textContent).toBe("[ref_picker_title]📌Cat🎨Dog");
    type("make @c");
    expect($(".ref-picker")).not.toBeNull();
    type("make c");
    expect($(".ref-picker")).toBeNull();
  });

  it("choosing turns the @ into the title, once per work in the references", () => {
    type("fix @");
    act(() => void fireEvent.click($(".ref-picker-item")!));
    expect(input().value).toBe("fix @「Cat」 ");
    expect(document.activeElement).toBe(input());
    type("fix @「Cat」 and @");
    act(() => void fireEvent.click($(".ref-picker-item")!));
    expect(input().value).toBe("fix @「Cat」 and @「Cat」 ");
    expect(store.get().referencedWorks.map((w) => w.id)).toEqual([-1]);
  });

  it("never opens on an empty works list", () => {
    act(() => store.set({ worksList: [] }));
    type("@");
    expect($(".ref-picker")).toBeNull();
  });
});

describe("attaching a picture", () => {
  const file = (size: number, type = "image/png", name = "p.png") => {
    const f = new File(["x"], name, { type });
    Object.defineProperty(f, "size", { value: size });
    return f;
  };
  const choose = (f: File) =>
    act(async () => {
      fireEvent.change($(".attach-input")!, { target: { files: [f] } });
      await flush();
    });

  it.each`
    what                  | f                            | notice
    ${"one byte too big"} | ${file(5 * 1024 * 1024 + 1)} | ${"[alert_image_too_big_title]"}
    ${"not a picture"}    | ${file(10, "text/plain")}    | ${"[alert_not_image_title]"}
    ${"an empty type"}    | ${file(10, "")}              | ${"[alert_not_image_title]"}
  `("refuses $what before reading it", async ({ f, notice }) => {
    await choose(f);
    expect($(".confirm-title")!.textContent).toBe(notice);
    expect(fake.commands()).not.toContain("save_image_attachment");
  });

  it("accepts exactly 5 MiB, saves it and shows the preview until removed", async () => {
    await choose(file(5 * 1024 * 1024));
    await vi.waitFor(() => expect(fake.commands()).toContain("save_image_attachment"));
    expect(fake.last("save_image_attachment").args).toEqual({
      dataBase64: "eA==",
      filename: "p.png",
    });
    await act(async () => {
      fake.last("save_image_attachment").reply.resolve("/tmp/pebblix_inputs/x_p.png");
      await flush();
    });
    expect($(".attachment-preview")!.textContent).toContain("p.png");
    expect(input().placeholder).toBe("[input_placeholder_attach]");
    act(() => void fireEvent.click($(".attachment-remove")!));
    expect(store.get().attachment).toBeNull();
  });

  it("a failed save keeps the earlier picture", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const earlier = { path: "/t/a.png", dataUrl: "data:,", name: "a.png" };
    act(() => store.set({ attachment: earlier }));
    await choose(file(10));
    await vi.waitFor(() => expect(fake.commands()).toContain("save_image_attachment"));
    await act(async () => {
      fake.last("save_image_attachment").reply.reject({ DbOp: "写失败" });
      await flush();
    });
    expect(store.get().attachment).toEqual(earlier);
    expect($(".confirm-title")!.textContent).toBe("[alert_image_fail_title]");
  });

  it("a pasted picture attaches and inserts no text; pasted text is left alone", async () => {
    const img = file(10);
    const paste = (items: object[]) => {
      const ev = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(ev, "clipboardData", { value: { items } });
      input().dispatchEvent(ev);
      return ev;
    };
    let ev!: Event;
    await act(async () => {
      ev = paste([{ type: "text/plain", getAsFile: () => null }]);
    });
    expect(ev.defaultPrevented).toBe(false);
    await act(async () => {
      ev = paste([{ type: "image/png", getAsFile: () => img }]);
      await flush();
    });
    expect(ev.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(fake.commands()).toContain("save_image_attachment"));
  });

  it("a paste with nothing in it takes the picture from the clipboard itself", async () => {
    const png = new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });
    const read = vi.fn(async () => [
      { types: ["text/plain"], getType: async () => new Blob(["hi"]) },
      { types: ["image/png"], getType: async () => png },
    ]);
    Object.defineProperty(navigator, "clipboard", { value: { read }, configurable: true });
    try {
      await act(async () => {
        const ev = new Event("paste", { bubbles: true, cancelable: true });
        Object.defineProperty(ev, "clipboardData", { value: { items: [], types: [] } });
        input().dispatchEvent(ev);
        await flush();
      });
      await vi.waitFor(() => expect(fake.commands()).toContain("save_image_attachment"));
      expect(fake.last("save_image_attachment").args).toEqual({
        dataBase64: "iVBORw==",
        filename: "image.png",
      });
    } finally {
      Reflect.deleteProperty(navigator, "clipboard");
    }
  });
});
