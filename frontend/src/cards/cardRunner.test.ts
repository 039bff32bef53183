import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import { translator } from "../i18n";
import { createAppServices, type AppServices } from "../shell/appContext";
import { createAppStore, type AppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createCardRunner } from "./cardRunner";
import { welcomeCards } from "./welcomeCards";

const NOW = 1_700_000_000_000;
const card = (key: string) => welcomeCards.find((c) => c.i18nKey === key)!;

let fake: FakeBridge;
let store: AppStore;
let app: AppServices;
let veil: string[];
let runCard: ReturnType<typeof createCardRunner>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fake = installFakeBridge();
  store = createAppStore({ locale: "en" });
  app = createAppServices(store, bridge, translator, () => NOW);
  veil = [];
  runCard = createCardRunner(app, {
    raise: () => veil.push("up"),
    lower: () => veil.push("down"),
  });
});
afterEach(() => vi.useRealTimers());

describe("the card click in the app", () => {
  it("opens an instant game as its page, at a fresh address, with its folder as the project", async () => {
    const done = runCard(card("mathblitz"));
    const create = fake.last("create_instant_project");
    expect(create.args).toEqual({ name: "math-blitz", html: card("mathblitz").instantHtml!("en") });
    const dir = "/home/kid/Pebblix/20261216_120000_math-blitz";
    create.reply.resolve({ project_dir: dir, project_url: dir });
    await flush();
    expect(store.get().framePath).toBe(`${dir}/index.html`);
    expect(store.get().frameAddress).toBe(
      `asset://localhost/${encodeURIComponent(`${dir}/index.html`)}?t=${NOW}`,
    );
    expect(store.get().currentProjectDir).toBe(dir);
    fake.last("load_works").reply.resolve([]);
    await flush();
    vi.advanceTimersByTime(220);
    await done;
    expect(veil).toEqual(["up", "down"]);
  });

  it("sends an agent card's brief through the ask flow, in place of what was typed", async () => {
    store.set({ inputText: "something I typed" });
    void runCard(card("quizbattle"));
    await flush();
    const t = translator("en");
    const brief = t("card_prompt_quizbattle");
    const ask = fake.last("ask_xiaomu").args as {
      prompt: string;
      display: string;
      history: { role: string; content: string }[];
    };
    expect(ask.prompt).toBe(`${t("card_prompt_lang_prefix")}\n\n${brief}`);
    expect(ask.display).toBe(brief);
    expect(ask.history.at(-1)).toEqual({ role: "user", content: brief });
    const last = store.get().chatMessages.at(-1)!;
    expect([last.role, last.content]).toEqual(["user", brief]);
    expect(store.get().inputText).toBe("");
    expect(store.get().busy).toBe(true);

    await runCard(card("multiply"));
    expect(fake.commands()).not.toContain("create_instant_project");
  });
});
