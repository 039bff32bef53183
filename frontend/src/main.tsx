import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bridge } from "./bridge/bridge";
import { App } from "./shell/App";
import { loadChatWidth } from "./shell/dividerDrag";
import { initialLocale } from "./i18n";
import { createAppStore } from "./state/appState";
import "./shell/theme.css";

const store = createAppStore({ locale: initialLocale(), chatWidth: loadChatWidth() });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App store={store} bridge={bridge} />
  </StrictMode>,
);
