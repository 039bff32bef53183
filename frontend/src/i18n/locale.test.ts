import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { detectLocale, initialLocale, LOCALES, storeLocale, type Locale } from "./locale";

describe("detectLocale", () => {
  it.each<[string | undefined, Locale]>([
    ["zh-SG", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh-Hant-TW", "zh-TW"],
    ["zh-TW", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh-Hans-SG", "zh-CN"],
    ["zh-CN", "zh-CN"],
    ["zh-Hans", "zh-CN"],
    ["zh", "zh-CN"],
    ["ZH-cn", "zh-CN"],
    ["ko-KR", "ko"],
    ["kok-IN", "ko"],
    ["ja-JP", "ja"],
    ["th-TH", "th"],
    ["en-GB", "en"],
    ["pt-BR", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("%j gives %s", (lang, locale) => {
    expect(detectLocale(lang)).toBe(locale);
  });

  it("lists the codes in their fixed order", () => {
    expect(LOCALES).toEqual(["zh-CN", "zh-TW", "en", "ko", "ja", "th"]);
  });
});

describe("stored choice", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.lang = "zh-CN";
    vi.spyOn(navigator, "language", "get").mockReturnValue("ko-KR");
  });
  afterEach(() => localStorage.clear());

  it("detects the system language on the first start and keeps it once written back", () => {
    const locale = initialLocale();
    expect(locale).toBe("ko");
    storeLocale(locale);
    expect(localStorage.getItem("pebblix.locale")).toBe("ko");
    expect(document.documentElement.lang).toBe("ko");

    vi.spyOn(navigator, "language", "get").mockReturnValue("ja-JP");
    expect(initialLocale()).toBe("ko");
  });

  it("takes a stored code whatever the system language", () => {
    localStorage.setItem("pebblix.locale", "th");
    expect(initialLocale()).toBe("th");
  });

  it.each(["EN", "zh-cn", "", "fr", " th"])("ignores the stored value %j", (stored) => {
    localStorage.setItem("pebblix.locale", stored);
    expect(initialLocale()).toBe("ko");
  });

  it("falls back to the detected language when storage cannot be read", () => {
    localStorage.setItem("pebblix.locale", "th");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(initialLocale()).toBe("ko");
  });

  it("still marks the page's language when storage cannot be written", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => storeLocale("ja")).not.toThrow();
    expect(document.documentElement.lang).toBe("ja");
  });
});
