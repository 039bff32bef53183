import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Locale } from "./locale";
import { LanguageMenu } from "./LanguageMenu";

afterEach(cleanup);

// The menu is named in the language it shows.
const NAMES: Record<Locale, string> = {
  "zh-CN": "语言",
  "zh-TW": "語言",
  en: "Language",
  ja: "言語",
  ko: "언어",
  th: "ภาษา",
};

function setup(locale: Locale = "en") {
  const onLocaleChange = vi.fn<(l: Locale) => void>();
  const addSpy = vi.spyOn(document, "addEventListener");
  const view = render(
    <div>
      <span>outside</span>
      <LanguageMenu locale={locale} onLocaleChange={onLocaleChange} />
    </div>,
  );
  const button = screen.getByRole("button", { name: NAMES[locale] });
  return { onLocaleChange, addSpy, button, view };
}

describe("LanguageMenu", () => {
  it.each<[Locale, string]>([
    ["zh-CN", "简 ▾"],
    ["zh-TW", "繁 ▾"],
    ["en", "EN ▾"],
    ["ko", "한 ▾"],
    ["ja", "日 ▾"],
    ["th", "ไทย ▾"],
  ])("labels %s as %j, and names it in its own language", (locale, label) => {
    expect(setup(locale).button.textContent).toBe(label);
  });

  it("opens with six items, Japanese before Korean, the current one marked", () => {
    const { button, view } = setup("ja");
    expect(button.getAttribute("aria-haspopup")).toBe("menu");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(button);
    const menu = screen.getByRole("menu");
    expect(menu.className).toBe("tb-lang-menu");
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(view.container.querySelector(".titlebar-lang")?.classList.contains("is-open")).toBe(
      true,
    );
    const items = screen.getAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual([
      "简体中文",
      "繁體中文",
      "English",
      "日本語",
      "한국어",
      "ไทย",
    ]);
    expect(
      items.filter((i) => i.classList.contains("is-active")).map((i) => i.textContent),
    ).toEqual(["日本語"]);

    fireEvent.click(button);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("reports the chosen code and closes, also for the current locale", () => {
    const { button, onLocaleChange } = setup("en");
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("menuitem", { name: "한국어" }));
    expect(onLocaleChange).toHaveBeenLastCalledWith("ko");
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(button);
    fireEvent.click(screen.getByRole("menuitem", { name: "English" }));
    expect(onLocaleChange).toHaveBeenLastCalledWith("en");
    expect(onLocaleChange).toHaveBeenCalledTimes(2);
  });

  it("closes on a mouse-down outside or Escape, not on one inside", () => {
    const { button, onLocaleChange } = setup();
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByRole("menu"));
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(button);
    fireEvent.keyDown(document, { key: "Enter" });
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onLocaleChange).not.toHaveBeenCalled();
  });

  it("listens to the document only while open", () => {
    const removeSpy = vi.spyOn(document, "removeEventListener");
    const { button, addSpy } = setup();
    const types = (spy: typeof addSpy | typeof removeSpy) =>
      spy.mock.calls.map((c) => c[0]).filter((t) => t === "mousedown" || t === "keydown");
    expect(types(addSpy)).toEqual([]);
    fireEvent.click(button);
    expect(types(addSpy).sort()).toEqual(["keydown", "mousedown"]);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(types(removeSpy).sort()).toEqual(["keydown", "mousedown"]);
  });
});
