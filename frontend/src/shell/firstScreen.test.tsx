import { act } from "@testing-library/react";
import { createRoot, hydrateRoot, type Root } from "react-dom/client";
import { renderToString } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge/bridge";
import { LOCALES, initialLocale } from "../i18n/locale";
import { installFakeBridge } from "../test/fakeBridge";
import { loadChatWidth } from "./dividerDrag";
import { firstScreen, firstScreenHtml } from "./firstScreen";

// What the built page carries after its root, as the build writes it (scripts/first-screen.mjs).
const shipped = firstScreenHtml();

let roots: Root[] = [];
let errors: ReturnType<typeof vi.spyOn>;
let recovered: unknown[];

beforeEach(() => {
  localStorage.clear();
  installFakeBridge();
  recovered = [];
  errors = vi.spyOn(console, "error");
});
afterEach(() => {
  act(() => roots.forEach((r) => r.unmount()));
  roots = [];
  document.body.innerHTML = "";
  document.documentElement.lang = "";
});

// The tree as the screen shows it: attributes in one order, each style as the page reads it.
// Serialising is not what is compared (a parsed style attribute keeps its own spelling).
function tree(root: Element): string {
  return [...root.childNodes].map(node).join("");
}

function node(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.textContent);
  if (!(node instanceof Element)) return "";
  const attrs = [...node.attributes]
    .map((a) => `${a.name}=${a.name === "style" ? (node as HTMLElement).style.cssText : a.value}`)
    .sort();
  return `<${node.tagName} ${attrs.join(" ")}>${tree(node)}</>`;
}

// The page before its script: the root, the shipped markup, and its inline script run as the
// parser runs it.
function prePaint(): HTMLElement {
  document.body.innerHTML = `<div id="root"></div>${shipped}`;
  const inline = document.body.querySelector("script")!;
  new Function(inline.textContent!)();
  inline.remove();
  return document.getElementById("root")!;
}

/** The page as main.tsx starts it over what the pre-paint script drew. */
async function hydrated(): Promise<HTMLElement> {
  const root = prePaint();
  const page = firstScreen({ locale: initialLocale(), chatWidth: loadChatWidth() }, bridge);
  await act(async () => {
    roots.push(hydrateRoot(root, page, { onRecoverableError: (e) => recovered.push(e) }));
  });
  return root;
}

async function clientRendered(): Promise<HTMLElement> {
  const el = document.createElement("div");
  const page = firstScreen({ locale: initialLocale(), chatWidth: loadChatWidth() }, bridge);
  const root = createRoot(el);
  roots.push(root);
  await act(async () => root.render(page));
  return el;
}

describe("the first screen shipped in the page", () => {
  it.each(
    LOCALES.flatMap((locale) => [
      { locale, width: null },
      { locale, width: "52.5%" },
    ]),
  )("is taken over in $locale at width $width without a change", async ({ locale, width }) => {
    localStorage.setItem("pebblix.locale", locale);
    if (width) localStorage.setItem("pebblix.chatWidth", width);
    // Before the script: what React serves for this locale and width.
    const served = document.createElement("div");
    served.innerHTML = renderToString(firstScreen({ locale, chatWidth: width ?? "36%" }, bridge));
    expect(tree(prePaint())).toBe(tree(served));
    expect(document.documentElement.lang).toBe(locale);
    expect(document.querySelector(".app > .body")!.getAttribute("style")).toBe(
      `--chat-width:${width ?? "36%"}`,
    );
    document.body.innerHTML = "";

    const root = await hydrated();
    // The screen React took over is the one it draws itself.
    expect(tree(root)).toBe(tree(await clientRendered()));
    expect(recovered).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });

  it.each([
    { stored: null, language: "ja-JP", shown: "ja" },
    { stored: null, language: "zh-HK", shown: "zh-TW" },
    { stored: null, language: "de-DE", shown: "en" },
    { stored: "xx", language: "ko-KR", shown: "ko" },
    { stored: "th", language: "ja-JP", shown: "th" },
  ])(
    "chooses the locale the script chooses ($stored, $language → $shown)",
    async ({ stored, language, shown }) => {
      vi.spyOn(navigator, "language", "get").mockReturnValue(language);
      if (stored) localStorage.setItem("pebblix.locale", stored);
      const root = await hydrated();
      expect(document.documentElement.lang).toBe(shown);
      expect(tree(root)).toBe(tree(await clientRendered()));
      expect(recovered).toEqual([]);
      expect(errors).not.toHaveBeenCalled();
    },
  );

  it("leaves no other locale's markup in the page", () => {
    prePaint();
    expect(document.querySelectorAll("template").length).toBe(0);
    expect(document.querySelectorAll(".app").length).toBe(1);
  });

  it("draws the first screen even where storage cannot be read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(navigator, "language", "get").mockReturnValue("ko-KR");
    const root = await hydrated();
    expect(document.documentElement.lang).toBe("ko");
    expect(tree(root)).toBe(tree(await clientRendered()));
    expect(errors).not.toHaveBeenCalled();
  });
});
