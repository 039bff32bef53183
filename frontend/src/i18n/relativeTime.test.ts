import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { translator } from "./index";
import { relativeTime } from "./relativeTime";

beforeAll(() => {
  // The short date depends on the time zone; pin it so the day below is unambiguous.
  vi.stubEnv("TZ", "UTC");
});
afterAll(() => {
  vi.unstubAllEnvs();
});

// 2026-03-05T23:30:00Z: a late evening, so a zone east of UTC would show Mar 6.
const CREATED = Date.UTC(2026, 2, 5, 23, 30) / 1000;
const at = (ageSecs: number) => (CREATED + ageSecs) * 1000;

describe("relativeTime", () => {
  const en = translator("en");

  it.each<[number, string]>([
    [-3600, "just now"],
    [0, "just now"],
    [59, "just now"],
    [59.999, "just now"],
    [60, "1 min ago"],
    [3599, "59 min ago"],
    [3600, "1 h ago"],
    [86399, "23 h ago"],
    [86400, "1 d ago"],
    [604799, "6 d ago"],
  ])("an age of %s s reads %j", (age, label) => {
    expect(relativeTime(CREATED, en, "en", at(age))).toBe(label);
  });

  it("shows the short creation date from seven days on", () => {
    expect(relativeTime(CREATED, en, "en", at(604800))).toBe("Mar 5");
    expect(relativeTime(CREATED, translator("ja"), "ja", at(10 * 86400))).toBe("3月5日");
  });

  it("speaks the translator's language", () => {
    expect(relativeTime(CREATED, translator("zh-CN"), "zh-CN", at(120))).toBe("2 分钟前");
    expect(relativeTime(CREATED, translator("ko"), "ko", at(7200))).toBe("2시간 전");
  });

  it("uses the current time by default", () => {
    expect(relativeTime(Date.now() / 1000 - 30, en, "en")).toBe("just now");
  });
});
