import { createRoot, hydrateRoot } from "react-dom/client";
import { bridge } from "./bridge/bridge";
import { loadChatWidth } from "./shell/dividerDrag";
import { firstScreen } from "./shell/firstScreen";
import { initialLocale } from "./i18n";
import "./shell/theme.css";

const root = document.getElementById("root")!;
const page = firstScreen({ locale: initialLocale(), chatWidth: loadChatWidth() }, bridge);

// The built page already shows the first screen, drawn from the same components in the same
// locale and width (shell/firstScreen.tsx); a development page starts empty.
if (root.firstElementChild) hydrateRoot(root, page);
else createRoot(root).render(page);
