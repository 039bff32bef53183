import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOCALES, translator, type Locale, type Translator } from "../i18n";
import { deferred, flush, type Deferred } from "../test/fakeBridge";
import { createRunCard, type CardDeps, type InstantProject } from "./runCard";
import { welcomeCards } from "./welcomeCards";

const card = (key: string) => welcomeCards.find((c) => c.i18nKey === key)!;

function fakeDeps(opts: { busy?: boolean; locale?: Locale; t?: Translator } = {}) {
  const log: unknown[][] = [];
  const created: { name: string; html: string; reply: Deferred<InstantProject> }[] = [];
  const reloads: Deferred<unknown>[] = [];
  const locale = opts.locale ?? "en";
  const record =
    (name: string) =>
    (...args: unknown[]) => {
      log.push([name, ...args]);
    };
  const deps: CardDeps = {
    isBusy: () => opts.busy ?? false,
    locale: () => locale,
    getT: () => opts.t ?? translator(locale),
    createInstantProject(name, html) {
      log.push(["create", name]);
      const reply = deferred<InstantProject>();
      created.push({ name, html, reply });
      return reply.promise;
    },
    showPage: record("showPage"),
    setProjectDir: record("setProjectDir"),
    reloadWorks() {
      log.push(["reloadWorks"]);
      const d = deferred<unknown>();
      reloads.push(d);
      return d.promise;
    },
    raiseVeil: record("raiseVeil"),
    lowerVeil: record("lowerVeil"),
    showNotice: record("showNotice"),
    setInputText: record("setInputText"),
    sendMessage: record("sendMessage"),
  };
  return { deps, log, created, reloads, runCard: createRunCard(deps) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("an instant card", () => {
  it.each([
    [
      "/home/kid/Pebblix/20261216_101500_times-table",
      "/home/kid/Pebblix/20261216_101500_times-table/index.html",
    ],
    [
      "/home/kid/Pebblix/20261216_101500_times-table/",
      "/home/kid/Pebblix/20261216_101500_times-table/index.html",
    ],
    [
      "/home/kid/Pebblix/20261216_101500_times-table/index.html",
      "/home/kid/Pebblix/20261216_101500_times-table/index.html",
    ],
  ])("stores the game and shows %s as its page", async (url, page) => {
    const f = fakeDeps({ locale: "ja" });
    const done = f.runCard(card("multiply"));
    expect(f.log).toEqual([["raiseVeil"], ["create", "times-table"]]);
    expect(f.created[0]!.html).toBe(card("multiply").instantHtml!("ja"));
    f.created[0]!.reply.resolve({
      project_dir: url.replace(/\/index\.html$|\/$/, ""),
      project_url: url,
    });
    await flush();
    expect(f.log.slice(2)).toEqual([
      ["showPage", page],
      ["setProjectDir", url.replace(/\/index\.html$|\/$/, "")],
      ["reloadWorks"],
    ]);
    f.reloads[0]!.resolve([]);
    await flush();
    vi.advanceTimersByTime(219);
    expect(f.log.at(-1)).toEqual(["reloadWorks"]);
    vi.advanceTimersByTime(1);
    expect(f.log.at(-1)).toEqual(["lowerVeil"]);
    await done;
  });

  it("lowers the veil after a works reload that failed, and keeps the project folder when none came", async () => {
    const f = fakeDeps();
    const done = f.runCard(card("memflip"));
    expect(f.created[0]!.name).toBe("memory-flip");
    f.created[0]!.reply.resolve({ project_dir: "", project_url: "/w/x" });
    await flush();
    expect(f.log.map((l) => l[0])).not.toContain("setProjectDir");
    f.reloads[0]!.reject(new Error("list failed"));
    await flush();
    vi.advanceTimersByTime(220);
    expect(f.log.at(-1)).toEqual(["lowerVeil"]);
    await done;
  });

  it("lowers the veil at once on a failure and shows the notice, nothing else", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fakeDeps({ locale: "zh-TW" });
    const done = f.runCard(card("reading"));
    f.created[0]!.reply.reject({ DbOp: "create_dir /x: Permission denied" });
    await done;
    const t = translator("zh-TW");
    expect(f.log).toEqual([
      ["raiseVeil"],
      ["create", "chinese-reading"],
      ["lowerVeil"],
      ["showNotice", t("instant_fail_title"), t("instant_fail_tip")],
    ]);
    expect(error).toHaveBeenCalledWith("instant template failed", {
      DbOp: "create_dir /x: Permission denied",
    });
  });

  it("does nothing while a turn runs", async () => {
    for (const key of ["multiply", "vocabmatch"]) {
      const f = fakeDeps({ busy: true });
      await f.runCard(card(key));
      expect(f.log).toEqual([]);
    }
  });
});

describe("an agent card", () => {
  it.each(LOCALES)(
    "in %s sends the prefix, a blank line and the brief, and shows the brief",
    async (locale) => {
      const t = translator(locale);
      const f = fakeDeps({ locale });
      await f.runCard(card("spell"));
      const brief = t("card_prompt_spell");
      expect(f.log).toEqual([
        ["setInputText", brief],
        ["sendMessage", `${t("card_prompt_lang_prefix")}\n\n${brief}`, brief],
      ]);
      if (locale === "th") {
        expect(brief).toMatch(/^ช่วยทำเกมเรียงคำ/);
        expect(t("card_prompt_lang_prefix")).toMatch(/^ข้อความทั้งหมด/);
      }
    },
  );

  it("sends the brief alone when the prefix is empty", async () => {
    const base = translator("en");
    const t: Translator = (key, values) =>
      key === "card_prompt_lang_prefix" ? "" : base(key, values);
    const f = fakeDeps({ t });
    await f.runCard(card("recite"));
    expect(f.log.at(-1)).toEqual([
      "sendMessage",
      base("card_prompt_recite"),
      base("card_prompt_recite"),
    ]);
  });
});
