import type { AppServices } from "../shell/appContext";
import { createRunCard } from "./runCard";
import type { WelcomeCard } from "./welcomeCards";

/** The stage's switching veil; the stage hands its own in. */
export interface Veil {
  raise(): void;
  lower(): void;
}

const NO_VEIL: Veil = { raise() {}, lower() {} };

/** The card click over the app's own controllers. */
export function createCardRunner(
  app: Pick<AppServices, "store" | "bridge" | "getT" | "dialogs" | "frame" | "works" | "askFlow">,
  veil: Veil = NO_VEIL,
): (card: WelcomeCard) => Promise<void> {
  const { store } = app;
  return createRunCard({
    isBusy: () => store.get().busy,
    locale: () => store.get().locale,
    getT: app.getT,
    createInstantProject: (name, html) =>
      app.bridge.invoke("create_instant_project", { name, html }),
    showPage: (path) => app.frame.showPage(path),
    setProjectDir: (dir) => store.set({ currentProjectDir: dir }),
    reloadWorks: () => app.works.reload(),
    raiseVeil: () => veil.raise(),
    lowerVeil: () => veil.lower(),
    showNotice: (title, body) => app.dialogs.showNotice(title, body),
    setInputText: (text) => store.set({ inputText: text }),
    sendMessage: (prompt, shown) => app.askFlow.sendMessage(prompt, shown),
  });
}
