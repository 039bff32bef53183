import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createFrame, type Frame } from "./frame";
import { frameMayLoad, watchShownWork } from "./shownWork";

const A = "/home/kid/Pebblix/a";
const B = "/home/kid/Pebblix/b";

describe("the shown work", () => {
  let fake: FakeBridge;
  let store: AppStore;
  let frame: Frame;
  let stop: () => void;

  beforeEach(() => {
    fake = installFakeBridge();
    store = createAppStore();
    let t = 0;
    frame = createFrame(store, fake, () => ++t);
    stop = watchShownWork(store, bridge);
  });
  afterEach(() => stop());

  const shown = () => fake.calls.filter((c) => c.cmd === "set_shown_work");
  const folders = () => shown().map((c) => c.args?.folder);
  const mayLoad = () => frameMayLoad(store.get());
  const src = () => store.get().frameSrc;

  it("tells the shell before the frame may go to a work's page", async () => {
    frame.showPage(`${A}/index.html`);
    expect(store.get().framePath).toBe(`${A}/index.html`);
    expect(folders()).toEqual([A]);
    expect(mayLoad()).toBe(false);
    expect(src()).toBe("");
    shown()[0].reply.resolve(null);
    await flush();
    expect(mayLoad()).toBe(true);
    expect(src()).toBe(store.get().frameAddress);

    // Another page of the same work, a reload of it: nothing to tell.
    frame.showPage(`${A}/index.html`);
    frame.showPage(`${A}/level2.html`);
    expect(folders()).toEqual([A]);
    expect(src()).toBe(store.get().frameAddress);
    expect(src()).toContain("level2.html");

    // A page given as text, or none: no work is shown.
    frame.showInline("<p>hi</p>");
    frame.clearFrame();
    expect(folders()).toEqual([A, null]);
    shown()[1].reply.resolve(null);
    await flush();
    expect(store.get().frameShownDir).toBeNull();
  });

  // The child's stop of a work's dialogs ends with the page a turn wrote: the shell is told that
  // very address, and the frame waits for the answer as for another folder. A page shown
  // otherwise (a reload from the gallery, a sub-page) tells nothing.
  it("tells the shell each page a turn wrote, by its address, before the frame goes there", async () => {
    const written = () => shown().map((c) => c.args?.written);
    frame.showPage(`${A}/index.html`);
    shown()[0].reply.resolve("shown");
    await flush();

    frame.showWritten(`${A}/index.html`);
    const first = store.get().frameAddress;
    expect(folders()).toEqual([A, A]);
    expect(written()).toEqual([undefined, first]);
    expect(mayLoad()).toBe(false);
    shown()[1].reply.resolve("shown");
    await flush();
    expect(src()).toBe(first);

    // Told once: the store changing around it tells nothing again.
    store.set({ inputText: "hi" });
    frame.showPage(`${A}/index.html`);
    expect(written()).toEqual([undefined, first]);
    expect(src()).toBe(store.get().frameAddress);

    // A turn's first page of a new work: told with the folder.
    frame.showWritten(`${B}/index.html`);
    expect(folders()).toEqual([A, A, B]);
    expect(written()[2]).toBe(store.get().frameAddress);
    shown()[2].reply.resolve("pending");
    await flush();
    // The same page again at the turn's end: told again, as a folder not there yet would be.
    frame.showWritten(`${B}/index.html`);
    expect(written()).toEqual([
      undefined,
      first,
      shown()[2].args?.written,
      store.get().frameAddress,
    ]);
    expect(mayLoad()).toBe(false);
  });

  it("opens the frame only on the answer to the latest of fast switches", async () => {
    for (let i = 0; i < 10; i++) frame.showPage(`${i % 2 ? B : A}/index.html`);
    expect(folders()).toEqual([A, B, A, B, A, B, A, B, A, B]);
    for (const call of shown().slice(0, 9)) {
      call.reply.resolve(null);
      await flush();
      expect(mayLoad()).toBe(false);
      expect(src()).toBe("");
    }
    shown()[9].reply.resolve(null);
    await flush();
    expect(store.get().frameShownDir).toBe(B);
    expect(src()).toBe(store.get().frameAddress);
    const shownB = src();

    // Back to the folder the shell already had, while a change is on its way: told again.
    frame.showPage(`${A}/index.html`);
    frame.showPage(`${B}/index.html`);
    expect(folders().slice(10)).toEqual([A, B]);
    expect(src()).toBe(shownB);
  });

  it("lets the frame go on when the shell refuses the folder (it then lets no page in)", async () => {
    frame.showPage("/tmp/elsewhere/index.html");
    shown()[0].reply.reject({ DbOp: "shown work 不在 pebblix 根下" });
    await flush();
    expect(mayLoad()).toBe(true);
    expect(store.get().frameShownState).toBe("unshowable");
  });

  // An agent announces a new work's page before its tool makes the folder: the shell holds the
  // folder by name and says it is not there yet; the next address of the frame (the written
  // page, the turn's answer) asks again, and the frame waits for that answer each time.
  it.each([
    ["pending", "shown"],
    ["refused", "shown"],
    ["pending", "pending"],
  ] as const)("asks again at the next address while the folder is %s", async (first, then) => {
    frame.showPage(`${A}/index.html`);
    shown()[0].reply.resolve(first);
    await flush();
    expect(store.get().frameShownState).toBe(first);
    expect(mayLoad()).toBe(true);

    frame.showPage(`${A}/index.html`);
    expect(folders()).toEqual([A, A]);
    expect(mayLoad()).toBe(false);
    shown()[1].reply.resolve(then);
    await flush();
    expect(store.get().frameShownState).toBe(then);
    expect(src()).toBe(store.get().frameAddress);

    frame.showPage(`${A}/index.html`);
    expect(folders()).toEqual(then === "shown" ? [A, A] : [A, A, A]);
  });

  it("asks again at the next address after the shell refused the frame a page", async () => {
    frame.showPage(`${A}/index.html`);
    shown()[0].reply.resolve("shown");
    await flush();
    fake.emit("work_frame_refused", { uri: "asset://localhost/x" });
    expect(store.get().frameShownState).toBe("refused");
    frame.showPage(`${A}/index.html`);
    expect(folders()).toEqual([A, A]);
  });

  it("tells nothing once stopped", () => {
    stop();
    frame.showPage(`${A}/index.html`);
    expect(shown()).toEqual([]);
  });
});
