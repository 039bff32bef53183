import { describe, expect, it } from "vitest";
import { bridge as realBridge } from "../bridge/bridge";
import type { Work } from "../bridge/contract";
import { createAppStore } from "../state/appState";
import { installFakeBridge } from "../test/fakeBridge";
import { createFrame } from "./frame";
import { pickStartupWork, watchStartupPick } from "./startupPick";

const w = (id: number, created_at: number, path?: string): Work => ({
  id,
  title: `w${id}`,
  created_at,
  html: path ? "" : `<p>${id}</p>`,
  pinned: false,
  ...(path ? { path } : {}),
});
// A message as the history gives it (with its row id).
const msg = (created_at: number) => ({ role: "user", content: "x", created_at, id: created_at });

describe("start-up pick", () => {
  it.each([
    ["nearest", [w(-1, 100), w(-2, 480), w(-3, 900)], 500, -2],
    ["tie goes to the earlier", [w(-1, 400), w(-2, 600)], 500, -1],
    ["missing time counts as 0", [w(-1, 2000), { ...w(-2, 0), created_at: undefined }], 10, -2],
    ["a stuck work never", [w(-1, 100), { ...w(-2, 500), stuck: true }, w(-3, 700)], 500, -3],
    ["only stuck works: none", [{ ...w(-1, 500), stuck: true }], 500, undefined],
  ] as const)("%s", (_n, works, t, id) => {
    expect(pickStartupWork([msg(1), msg(t)], works as unknown as Work[])?.id).toBe(id);
  });

  it("waits for both lists, then shows the work once without setting the project folder", () => {
    installFakeBridge();
    const store = createAppStore();
    const frame = createFrame(store, realBridge, () => 5);
    watchStartupPick(store, frame);
    store.set({ worksList: [w(-1, 10, "/w/a/index.html")] });
    expect(store.get().shownWork).toBeNull();
    store.set({ chatMessages: [msg(10)] });
    expect(store.get()).toMatchObject({
      shownWork: "/w/a/index.html",
      framePath: "/w/a/index.html",
      currentProjectDir: null,
    });
    frame.clearFrame();
    store.set({ shownWork: null, worksList: [w(-2, 10, "/w/b/index.html")] });
    expect(store.get().framePath).toBeNull();
  });

  // Any work might be what took the last page down: a page brought back puts nothing up.
  it.each([["?stuck=%2Fw%2Fa"], ["?stuck="], ["?recovered"], ["?x=1&recovered"]])(
    "picks nothing on a page brought back (%s), and picks on an ordinary one",
    (search) => {
      installFakeBridge();
      const store = createAppStore();
      watchStartupPick(store, createFrame(store, realBridge), search);
      store.set({ worksList: [w(-1, 10, "/w/b/index.html")], chatMessages: [msg(10)] });
      expect(store.get()).toMatchObject({ shownWork: null, framePath: null });
      const plain = createAppStore();
      watchStartupPick(plain, createFrame(plain, realBridge), "?other=1");
      plain.set({ worksList: [w(-1, 10, "/w/b/index.html")], chatMessages: [msg(10)] });
      expect(plain.get().shownWork).toBe("/w/b/index.html");
    },
  );

  // A home with works and no stored conversation (a new project, a card played): the child's
  // first message must not bring an old work up under the turn that makes a new one.
  it.each`
    history                        | then                                                                  | shown
    ${{ historyComplete: true }}   | ${{ chatMessages: [{ role: "user", content: "x", created_at: 10 }] }} | ${null}
    ${{ historyComplete: true }}   | ${{ worksList: [w(-2, 10, "/w/b/index.html")] }}                      | ${null}
    ${{ chatMessages: [msg(10)] }} | ${{}}                                                                 | ${"/w/a/index.html"}
  `("with a history of $history, then $then, shows $shown", ({ history, then, shown }) => {
    installFakeBridge();
    const store = createAppStore();
    watchStartupPick(store, createFrame(store, realBridge));
    store.set({ worksList: [w(-1, 10, "/w/a/index.html")] });
    store.set(history);
    store.set(then);
    expect(store.get().shownWork).toBe(shown);
  });

  it("leaves an already shown work alone, and shows a work without a page inline", () => {
    installFakeBridge();
    const store = createAppStore();
    const frame = createFrame(store, realBridge);
    store.set({ shownWork: "/w/z/index.html" });
    watchStartupPick(store, frame);
    store.set({ worksList: [w(-1, 10)], chatMessages: [msg(10)] });
    expect(store.get().shownWork).toBe("/w/z/index.html");
    const other = createAppStore();
    watchStartupPick(other, createFrame(other, realBridge));
    other.set({ worksList: [w(-1, 10)], chatMessages: [msg(10)] });
    expect(other.get().frameHtml).toBe("<p>-1</p>");
  });

  it("ends once the child has put a page up: a new project's welcome brings no work back", () => {
    installFakeBridge();
    const store = createAppStore();
    const frame = createFrame(store, realBridge);
    watchStartupPick(store, frame);
    frame.showPage("/w/game/index.html");
    store.set({ worksList: [w(-1, 10, "/w/game/index.html")] });
    frame.clearFrame();
    store.set({ chatMessages: [msg(10)] });
    expect(store.get()).toMatchObject({ frameAddress: "", framePath: null, shownWork: null });
  });
});
