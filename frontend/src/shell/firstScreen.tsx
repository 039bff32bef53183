import { StrictMode, type ReactElement } from "react";
import { renderToString } from "react-dom/server";
import { bridge, type Bridge } from "../bridge/bridge";
import { inputFit } from "../chat/inputFit";
import { LOCALES, detectLocale, type Locale } from "../i18n/locale";
import { createAppStore } from "../state/appState";
import { STORAGE_KEYS } from "../state/storage";
import { App } from "./App";
import { DEFAULT_CHAT_WIDTH } from "./dividerDrag";

/** The page as main.tsx draws it: the first render of the script and the markup shipped before it. */
export function firstScreen(
  init: { locale: Locale; chatWidth: string },
  appBridge: Bridge = bridge,
): ReactElement {
  return (
    <StrictMode>
      <App store={createAppStore(init)} bridge={appBridge} />
    </StrictMode>
  );
}

// Stands for the stored chat width in the shipped markup; the pre-paint script puts the real one
// in its place. A value no stored width can be.
const WIDTH_MARK = "__first_screen_width__";

/** The element of the page root that holds the chat width in its style. */
const WIDTH_HOLDER = ".app > .body";

interface PrePaintConfig {
  locales: readonly string[];
  localeKey: string;
  widthKey: string;
  defaultWidth: string;
  mark: string;
  holder: string;
  input: string;
  twin: string;
  inputHeight: string;
}

// Runs in the page before its first paint, as text: it may use nothing but its arguments. It
// chooses the locale and width exactly as main.tsx does (initialLocale, loadChatWidth), so that
// React's first render matches what it finds, and gives the chat input the height that React's
// first layout gives it. (An inline script runs once the style sheet before it has loaded.)
function prePaint(
  cfg: PrePaintConfig,
  detect: (lang?: string) => string,
  fit: typeof inputFit,
): void {
  const read = (key: string): string | null => {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  };
  const stored = read(cfg.localeKey);
  const locale = stored && cfg.locales.indexOf(stored) >= 0 ? stored : detect(navigator.language);
  const width = read(cfg.widthKey) || cfg.defaultWidth;
  const root = document.getElementById("root");
  const screens = document.querySelectorAll("template[data-first-screen]");
  screens.forEach((t) => {
    if (root && t.getAttribute("data-first-screen") === locale) {
      root.appendChild((t as HTMLTemplateElement).content.cloneNode(true));
    }
    t.remove();
  });
  const holder = root?.querySelector(cfg.holder);
  const style = holder?.getAttribute("style");
  // Trimmed as React trims a style value.
  if (holder && style) holder.setAttribute("style", style.replace(cfg.mark, width.trim()));
  document.documentElement.lang = locale;
  const input = root?.querySelector<HTMLTextAreaElement>(cfg.input);
  const twin = root?.querySelector<HTMLTextAreaElement>(cfg.twin);
  if (input && twin) {
    // Set outside what React hydrates; the input's own style takes over in its first layout.
    const { height } = fit(input, twin);
    document.documentElement.style.setProperty(cfg.inputHeight, height);
    twin.removeAttribute("placeholder");
    twin.removeAttribute("style");
  }
}

/** The pre-paint script's source. */
export function prePaintScript(): string {
  const cfg: PrePaintConfig = {
    locales: LOCALES,
    localeKey: STORAGE_KEYS.locale,
    widthKey: STORAGE_KEYS.chatWidth,
    defaultWidth: DEFAULT_CHAT_WIDTH,
    mark: WIDTH_MARK,
    holder: WIDTH_HOLDER,
    input: ".input-row textarea:not(.input-measure)",
    twin: ".input-row textarea.input-measure",
    inputHeight: "--first-input-height",
  };
  const args = [JSON.stringify(cfg), detectLocale.toString(), inputFit.toString()];
  return `(${prePaint.toString()})(${args.join(",")});`;
}

/**
 * What the page's body carries before its script: the first screen of every locale, each drawn
 * by the same components as the script's first render, and the script that shows the stored one.
 */
export function firstScreenHtml(appBridge: Bridge = bridge): string {
  const screens = LOCALES.map((locale) => {
    const markup = renderToString(firstScreen({ locale, chatWidth: WIDTH_MARK }, appBridge));
    if (!markup.includes(WIDTH_MARK)) throw new Error("the first screen lost its chat width");
    return `<template data-first-screen="${locale}">${markup}</template>`;
  });
  return `${screens.join("\n")}\n<script>${prePaintScript()}</script>`;
}
