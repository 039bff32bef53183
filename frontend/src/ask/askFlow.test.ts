import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import type { AskResult, Work } from "../bridge/contract";
import { createAppServices, type AppServices } from "../shell/appContext";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { STORAGE_KEYS } from "../state/storage";
import { fakeT } from "../test/fakeT";
import { REFERENCE_NOTE } from "./prompt";

let fake: FakeBridge;
let store: AppStore;
let app: AppServices;
const NOW = 1_700_000_000_000;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  app = createAppServices(
    store,
    bridge,
    () => fakeT,
    () => NOW,
  );
});
afterEach(() => vi.useRealTimers());

const result = (url: string, output: string, dir = ""): AskResult => ({
  project_dir: dir,
  project_url: url,
  agent_result: {
    output,
    model: "m",
    input_tokens: 1,
    output_tokens: 1,
    tool_calls: 0,
    status: "",
    session_id: null,
  },
  is_continuation: false,
});

async function reply(cmd: string, value: unknown, ok = true, index?: number) {
  const calls = fake.calls.filter((c) => c.cmd === cmd);
  const call = index === undefined ? calls[calls.length - 1] : calls[index];
  if (!call) throw new Error(`${cmd} was not invoked`);
  if (ok) call.reply.resolve(value);
  else call.reply.reject(value);
  await flush();
}

const contents = () => store.get().chatMessages.map((m) => `${m.role}:${m.content}`);

describe("a send", () => {
  it("shows the message, goes busy and sends the nine newest entries with it", async () => {
    const old = Array.from({ length: 12 }, (_, i) => ({
      role: i % 2 ? "assistant" : "user",
      content: `m${i}`,
      created_at: i,
    }));
    store.set({
      chatMessages: old,
      inputText: "  hi  ",
      errorCard: { title: "", tip: "", raw: "" },
    });
    store.set({ stepCount: 4, progressChars: 9, progressDelta: "x", currentProjectDir: "/w/a" });
    void app.askFlow.sendMessage();
    await flush();
    const s = store.get();
    expect([s.busy, s.inputText, s.errorCard, s.stepCount, s.progressChars]).toEqual([
      true,
      "",
      null,
      0,
      0,
    ]);
    expect(s.chatMessages.at(-1)).toEqual({
      role: "user",
      content: "  hi  ",
      created_at: 1_700_000_000,
    });
    const args = fake.last("ask_xiaomu").args!;
    expect(args).toEqual({
      prompt: "  hi  ",
      display: "  hi  ",
      attachmentPath: null,
      history: [
        ...old.slice(-9).map(({ role, content }) => ({ role, content })),
        { role: "user", content: "  hi  " },
      ],
      locale: "en",
      currentProjectDir: "/w/a",
      turnId: expect.any(String),
    });
    expect("persistUser" in args).toBe(false);
  });

  it.each(["", "  \n\t "])("does nothing for %j or while busy", async (text) => {
    store.set({ inputText: text });
    await app.askFlow.sendMessage();
    store.set({ inputText: "x", busy: true });
    await app.askFlow.sendMessage();
    expect(fake.commands()).toEqual([]);
    expect(store.get().chatMessages).toEqual([]);
  });
});

describe("an answer", () => {
  it.each`
    what             | url                  | output                      | said
    ${"page, reply"} | ${"/w/a/index.html"} | ${"Made it\n# 关键要求\nx"} | ${"[msg_done_look_right]\n\nMade it"}
    ${"page only"}   | ${"/w/a/index.html"} | ${"  "}                     | ${"[msg_done_look_right]"}
    ${"reply only"}  | ${""}                | ${"Hi!"}                    | ${"Hi!"}
    ${"neither"}     | ${""}                | ${""}                       | ${"[msg_no_output]"}
  `("$what", async ({ url, output, said }) => {
    store.set({
      inputText: "go",
      attachment: { path: "/t/p.png", dataUrl: "data:", name: "p.png" },
      frameAddress: "asset://localhost/old",
    });
    void app.askFlow.sendMessage();
    await flush();
    await reply("ask_xiaomu", result(url, output, url ? "/w/a" : ""));
    const s = store.get();
    expect(contents().at(-1)).toBe(`assistant:${said}`);
    expect(s.frameAddress).toBe(url ? `asset://localhost/${encodeURIComponent(url)}?t=${NOW}` : "");
    expect(s.framePath).toBe(url || null);
    expect(s.frameWritten, "shown as the turn's page").toBe(s.frameAddress);
    expect([s.busy, s.attachment, s.celebrating]).toEqual([false, null, true]);
    expect(fake.commands()).toContain("load_works");
    vi.advanceTimersByTime(1_300);
    expect(store.get().celebrating).toBe(false);
  });

  it("takes the folder from the page's path when the answer names none", async () => {
    store.set({ inputText: "go" });
    void app.askFlow.sendMessage();
    await flush();
    await reply("ask_xiaomu", result("C:\\P\\cat\\INDEX.HTML", ""));
    expect(store.get().currentProjectDir).toBe("C:\\P\\cat");
  });
});

describe("a failure", () => {
  async function failWith(dir: string | null, recent: unknown, recentOk = true) {
    store.set({
      inputText: "go",
      currentProjectDir: dir,
      attachment: { path: "/t/p.png", dataUrl: "data:", name: "p.png" },
    });
    void app.askFlow.sendMessage();
    await flush();
    await reply("ask_xiaomu", { Deepseek: "429 Too Many Requests" }, false);
    if (dir) await reply("project_has_recent_index", recent, recentOk);
  }

  it.each`
    what                   | dir       | recent   | ok       | card                  | said
    ${"salvaged"}          | ${"/w/a"} | ${true}  | ${true}  | ${null}               | ${"assistant:[msg_partial_salvaged]"}
    ${"no fresh page"}     | ${"/w/a"} | ${false} | ${true}  | ${"[err_rate_title]"} | ${"user:go"}
    ${"the check fails"}   | ${"/w/a"} | ${"bad"} | ${false} | ${"[err_rate_title]"} | ${"user:go"}
    ${"no current folder"} | ${null}   | ${null}  | ${true}  | ${"[err_rate_title]"} | ${"user:go"}
  `("$what", async ({ dir, recent, ok, card, said }) => {
    await failWith(dir, recent, ok);
    const s = store.get();
    expect(s.errorCard?.title ?? null).toBe(card);
    expect(contents().at(-1)).toBe(said);
    expect([s.busy, s.attachment?.path]).toEqual([false, "/t/p.png"]);
    if (dir)
      expect(fake.last("project_has_recent_index").args).toEqual({ projectDir: dir, sinceMs: NOW });
    else expect(fake.commands()).not.toContain("project_has_recent_index");
    const raw = card
      ? "Deepseek: 429 Too Many Requests"
      : "Deepseek: 429 Too Many Requests [partial salvaged]";
    expect(fake.last("write_debug_log").args).toEqual({ context: "ask_xiaomu", prompt: "go", raw });
  });
});

// A page lost while a turn runs takes the turn's message along: it is kept in the page's
// storage until the turn ends, however it ends.
describe("the message in flight", () => {
  const kept = () => localStorage.getItem(STORAGE_KEYS.inFlight);
  afterEach(() => localStorage.clear());
  it.each`
    end
    ${"answered"}
    ${"failed"}
    ${"stopped"}
  `("is kept from the send until the turn is $end", async ({ end }) => {
    store.set({ inputText: "make a cat" });
    void app.askFlow.sendMessage();
    await flush();
    expect(kept()).toBe("make a cat");
    if (end === "stopped") {
      void app.askFlow.stop();
      await flush();
      expect(kept()).toBe("make a cat");
      await reply("cancel_xiaomu", true);
    } else
      await reply(
        "ask_xiaomu",
        end === "answered" ? result("", "ok") : "HTTP 502",
        end === "answered",
      );
    expect(kept()).toBeNull();
  });

  it("of a newer turn stays when a stopped one answers late", async () => {
    store.set({ inputText: "one" });
    void app.askFlow.sendMessage();
    await flush();
    void app.askFlow.stop();
    await reply("cancel_xiaomu", true);
    store.set({ inputText: "two" });
    void app.askFlow.sendMessage();
    await flush();
    await reply("ask_xiaomu", result("", "old"), true, 0);
    expect(kept()).toBe("two");
  });
});

describe("the stop", () => {
  it.each([
    ["stopped first", [0, 1]],
    ["new first", [1, 0]],
  ])("drops the stopped turn's late answer, answered %s", async (_, order) => {
    store.set({
      inputText: "one",
      activities: [{ id: "a", name: "x", summary: "", status: "running", startedAt: 0 }],
    });
    void app.askFlow.sendMessage();
    await flush();
    const stopped = app.askFlow.stop();
    expect(store.get().stopRequested).toBe(true);
    await flush();
    // Busy until the cancel is answered: the agent may still be writing.
    expect(store.get().busy).toBe(true);
    await reply("cancel_xiaomu", true);
    await stopped;
    expect([store.get().busy, store.get().activities, store.get().stepCount]).toEqual([
      false,
      [],
      0,
    ]);
    store.set({ inputText: "two" });
    void app.askFlow.sendMessage();
    await flush();
    expect(store.get().stopRequested).toBe(false);
    const answers = [result("/w/old/index.html", "old"), result("", "new")];
    let newAnswered = false;
    for (const i of order) {
      await reply("ask_xiaomu", answers[i!], true, i);
      newAnswered ||= i === 1;
      // The new turn stays busy until its own answer, whenever the old one comes.
      expect(store.get().busy).toBe(!newAnswered);
    }
    expect(contents()).toEqual(["user:one", "user:two", "assistant:new"]);
    expect(store.get().frameAddress).toBe("");
  });

  // The ask and its stop travel apart: the stop names the turn it was pressed for, so the program
  // stops that one whether its ask has reached it yet or not, and never the next one.
  it("names the turn it stops, the one asked for last; each send names a turn of its own", async () => {
    store.set({ inputText: "one" });
    void app.askFlow.sendMessage();
    await flush();
    const first = fake.last("ask_xiaomu").args!.turnId as string;
    const stopped = app.askFlow.stop();
    expect(fake.last("cancel_xiaomu").args).toEqual({ turnId: first });
    await reply("cancel_xiaomu", true);
    await stopped;
    store.set({ inputText: "two" });
    void app.askFlow.sendMessage();
    await flush();
    const second = fake.last("ask_xiaomu").args!.turnId as string;
    expect(second).toEqual(expect.any(String));
    expect(second).not.toBe(first);
    void app.askFlow.stop();
    expect(fake.last("cancel_xiaomu").args).toEqual({ turnId: second });
  });

  // What the stopped agent wrote is on disk: once the stop has answered, the gallery lists it.
  it.each([
    ["answered", true],
    ["failed", false],
  ])("reads the works again once the cancel has %s", async (_, ok) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    store.set({ inputText: "go" });
    void app.askFlow.sendMessage();
    await flush();
    const stopped = app.askFlow.stop();
    await flush();
    expect(fake.commands()).not.toContain("load_works");
    await reply("cancel_xiaomu", ok ? true : "gone", ok);
    await stopped;
    const listed: Work = {
      id: -5,
      title: "New",
      created_at: 1,
      html: "",
      path: "/w/new/index.html",
      pinned: false,
    };
    await reply("load_works", [listed]);
    expect(store.get().worksList).toEqual([listed]);
  });

  it("a failed cancel still ends the busy state; a late error adds no card", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    store.set({ inputText: "go" });
    void app.askFlow.sendMessage();
    await flush();
    const stopped = app.askFlow.stop();
    await reply("cancel_xiaomu", "gone", false);
    await stopped;
    expect(store.get().busy).toBe(false);
    expect(warn).toHaveBeenCalledWith("cancel failed", "gone");
    await reply("ask_xiaomu", "CANCELLED: 用户取消", false);
    expect(store.get().errorCard).toBeNull();
    expect(fake.commands()).not.toContain("write_debug_log");
  });
});

describe("referenced works", () => {
  const cat: Work = {
    id: -1,
    title: "Cat",
    created_at: 1,
    html: "",
    path: "/w/cat/index.html",
    pinned: false,
  };
  const dog: Work = {
    id: -2,
    title: "Dog",
    created_at: 1,
    html: "",
    path: "/w/dog/index.html",
    pinned: true,
  };

  it("go with their pages; a page that cannot be read leaves its block empty", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    store.set({ inputText: "fix", referencedWorks: [cat, dog] });
    void app.askFlow.sendMessage();
    await flush();
    expect(store.get().referencedWorks).toEqual([]);
    expect(
      fake.calls.filter((c) => c.cmd === "read_project_index_clean").map((c) => c.args),
    ).toEqual([{ projectDir: "/w/cat" }, { projectDir: "/w/dog" }]);
    await reply("read_project_index_clean", "<p>cat</p>", true, 0);
    await reply("read_project_index_clean", "nope", false, 1);
    const prompt = fake.last("ask_xiaomu").args!.prompt as string;
    expect(prompt.startsWith(`fix\n\n${REFERENCE_NOTE}\n## 引用作品: 「Cat」 (id=-1)`)).toBe(true);
    expect(prompt).toContain("```html\n<p>cat</p>\n```");
    expect(prompt).toContain("「Dog」 (id=-2)\n\n```html\n\n```\n");
    expect(fake.last("ask_xiaomu").args!.display).toBe("fix");
  });

  it("a stop during the reads means no ask at all", async () => {
    store.set({ inputText: "fix", referencedWorks: [cat] });
    void app.askFlow.sendMessage();
    await flush();
    void app.askFlow.stop();
    await reply("read_project_index_clean", "<p>cat</p>");
    expect(fake.commands()).not.toContain("ask_xiaomu");
  });

  it("a retry sends the first prompt with the works picked since", async () => {
    store.set({ inputText: "fix", referencedWorks: [cat] });
    void app.askFlow.sendMessage();
    await flush();
    await reply("read_project_index_clean", "<p>cat</p>");
    await reply("ask_xiaomu", "boom", false);
    const first = fake.last("ask_xiaomu").args!.prompt as string;
    store.set({ referencedWorks: [dog] });
    void app.askFlow.retry();
    await flush();
    expect(store.get().errorCard).toBeNull();
    await reply("read_project_index_clean", "<p>dog</p>");
    const second = fake.last("ask_xiaomu").args!;
    expect(second.prompt).toBe(
      `${first}\n\n${REFERENCE_NOTE}\n## 引用作品: 「Dog」 (id=-2)\n\n\`\`\`html\n<p>dog</p>\n\`\`\`\n`,
    );
    expect(second.display).toBe("fix");
    expect(contents()).toEqual(["user:fix", "user:fix"]);
  });
});
