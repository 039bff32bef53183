import type { Locale, TextKey, Translator } from "../i18n";
import type { WelcomeCard } from "./welcomeCards";

export interface InstantProject {
  project_dir: string;
  project_url: string;
}

/** What a card click needs of the rest of the interface. */
export interface CardDeps {
  isBusy(): boolean;
  locale(): Locale;
  getT(): Translator;
  createInstantProject(name: string, html: string): Promise<InstantProject>;
  /** Puts a local page into the work frame. */
  showPage(path: string): void;
  setProjectDir(dir: string): void;
  /** Settles once the works list is replaced or its failure logged. */
  reloadWorks(): Promise<unknown>;
  raiseVeil(): void;
  lowerVeil(): void;
  showNotice(title: string, body: string): void;
  setInputText(text: string): void;
  /** The ask flow: `prompt` goes to the assistant, `shown` into the chat and the history. */
  sendMessage(prompt: string, shown: string): unknown;
  setTimeout?: (fn: () => void, ms: number) => unknown;
}

/** The veil stays up this long after the works list is back, so the frame can draw first. */
export const VEIL_DELAY_MS = 220;

/** The back end names the folder; the frame opens its page. */
export function instantPagePath(projectUrl: string): string {
  if (projectUrl.endsWith("/index.html")) return projectUrl;
  return `${projectUrl.replace(/\/+$/, "")}/index.html`;
}

export function agentPrompt(prefix: string, brief: string): string {
  return prefix ? `${prefix}\n\n${brief}` : brief;
}

export function createRunCard(deps: CardDeps): (card: WelcomeCard) => Promise<void> {
  const later = deps.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));

  async function runInstant(card: WelcomeCard, page: (locale: Locale) => string) {
    deps.raiseVeil();
    let project: InstantProject;
    try {
      const html = page(deps.locale());
      project = await deps.createInstantProject(card.instantSlug || "template", html);
    } catch (e) {
      deps.lowerVeil();
      console.error("instant template failed", e);
      const t = deps.getT();
      deps.showNotice(t("instant_fail_title"), t("instant_fail_tip"));
      return;
    }
    deps.showPage(instantPagePath(project.project_url));
    if (project.project_dir) deps.setProjectDir(project.project_dir);
    const lower = () => void later(deps.lowerVeil, VEIL_DELAY_MS);
    await deps.reloadWorks().then(lower, lower);
  }

  return async (card) => {
    if (deps.isBusy()) return;
    if (card.instantHtml) return runInstant(card, card.instantHtml);
    const t = deps.getT();
    // Only agent cards get here, and each has its brief (the card tests check every one).
    const brief = t(`card_prompt_${card.i18nKey}` as TextKey);
    deps.setInputText(brief);
    deps.sendMessage(agentPrompt(t("card_prompt_lang_prefix"), brief), brief);
  };
}
