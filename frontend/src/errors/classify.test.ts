import { describe, expect, it } from "vitest";
import { translator, type Locale } from "../i18n";
import { fakeT } from "../test/fakeT";
import { classifyError, errorText, parentDetail, resetMinutes } from "./classify";

describe("errorText", () => {
  const cycle: Record<string, unknown> = { a: 1, b: 2 };
  cycle.self = cycle;
  it.each`
    what                     | error                 | text
    ${"a text"}              | ${"boom"}             | ${"boom"}
    ${"an Error"}            | ${new Error("bad")}   | ${"bad"}
    ${"a back-end error"}    | ${{ DbOp: "写失败" }} | ${"DbOp: 写失败"}
    ${"a bare variant"}      | ${"NoApiKey"}         | ${"NoApiKey"}
    ${"two keys"}            | ${{ a: "x", b: "y" }} | ${'{"a":"x","b":"y"}'}
    ${"one key, not a text"} | ${{ code: 5 }}        | ${'{"code":5}'}
    ${"a cycle"}             | ${cycle}              | ${"[object Object]"}
    ${"null"}                | ${null}               | ${""}
    ${"absent"}              | ${undefined}          | ${""}
    ${"a number"}            | ${42}                 | ${"42"}
  `("$what", ({ error, text }) => {
    expect(errorText(error)).toBe(text);
  });
});

describe("classifyError", () => {
  it.each`
    text                                                                        | title
    ${"HTTP 401"}                                                               | ${"err_generic_title"}
    ${"NoApiKey"}                                                               | ${"err_generic_title"}
    ${"hourly_cap reached"}                                                     | ${"err_hourly_cap_title"}
    ${"status 429 Too Many Requests"}                                           | ${"err_rate_title"}
    ${"429"}                                                                    | ${"err_rate_title"}
    ${"429: hourly_cap reached"}                                                | ${"err_hourly_cap_title"}
    ${"timeout after 502"}                                                      | ${"err_timeout_title"}
    ${"waited 1500 ms"}                                                         | ${"err_5xx_title"}
    ${"getaddrinfo ENOTFOUND"}                                                  | ${"err_network_title"}
    ${"bad JSON in reply"}                                                      | ${"err_parse_title"}
    ${"max_iter hit"}                                                           | ${"err_maxiter_title"}
    ${"agent_silent"}                                                           | ${"err_agent_silent_title"}
    ${"任务跑太久"}                                                             | ${"err_taskbig_title"}
    ${"Deepseek: 启动 driftwing-tui 失败"}                                      | ${"err_sidecar_title"}
    ${"上游 LLM API 错误"}                                                      | ${"err_upstream_title"}
    ${"Deepseek: TURN_BUSY: 小木还在做上一个, 这一个没有开始"}                  | ${"err_turn_busy_title"}
    ${"Deepseek: REPLY_TOO_LONG: 小木的回复超过 4 MiB, 这一轮跑满了, 已经停下"} | ${"err_maxiter_title"}
    ${"DbOp: STORE_BROKEN: failed to list messages for thread main"}            | ${"err_store_broken_title"}
    ${"DbOp: STORE_BROKEN: failed to connect: timeout"}                         | ${"err_store_broken_title"}
    ${"something else"}                                                         | ${"err_fallback_title"}
    ${""}                                                                       | ${"err_fallback_title"}
  `("$text → $title", ({ text, title }) => {
    expect(classifyError(fakeT, text).title).toBe(`[${title}]`);
  });

  it.each`
    text                             | minutes
    ${'{"minutes_until_reset": 17}'} | ${"17"}
    ${"MinutesUntilReset=17"}        | ${"17"}
    ${"请等 5 分钟"}                 | ${"5"}
    ${"hourlycap"}                   | ${"60"}
  `("the hourly card waits $minutes min for $text", ({ text, minutes }) => {
    expect(resetMinutes(text)).toBe(minutes);
  });

  it("fills the minutes into the hourly tip once", () => {
    const { tip } = classifyError(translator("en"), "hourlycap minutes_until_reset: 17");
    expect(tip).toBe("Made a lot in the last hour — auto-resets in 17 min, then keep going");
  });

  it.each`
    text                                                              | retryable
    ${"Deepseek: 找不到 driftwing-tui (DRIFTWING_TUI_BIN, /opt/p/x)"} | ${false}
    ${"Deepseek: TURN_BUSY: 小木还在做上一个, 这一个没有开始"}        | ${undefined}
    ${"Deepseek: 启动 driftwing-tui 失败"}                            | ${undefined}
    ${"429"}                                                          | ${undefined}
  `("a card for $text offers Retry unless its tip says it cannot help", ({ text, retryable }) => {
    expect(classifyError(fakeT, text).retryable).toBe(retryable);
  });

  it("gives the hourly card with its minutes when the hourly text also holds 429", () => {
    const { title, tip } = classifyError(
      translator("en"),
      'HTTP 429 {"error":"hourly_cap","minutes_until_reset":23}',
    );
    expect(title).toBe(translator("en")("err_hourly_cap_title"));
    expect(tip).toBe("Made a lot in the last hour — auto-resets in 23 min, then keep going");
  });
});

describe("parentDetail", () => {
  it.each<[string, Locale, string]>([
    ["ZenMux said no", "en", "[err_parent_busy]"],
    ["DEEPSEEK down", "zh-CN", "[err_parent_busy]"],
    ["连续 3 轮没回", "zh-CN", "[err_parent_busy]"],
    ["timeout 502", "en", "[err_parent_busy]"],
    ["写文件失败", "en", "[err_parent_generic_detail]"],
    ["写文件失败", "zh-TW", "写文件失败"],
    ["写文件失败", "zh-CN", "写文件失败"],
    ["disk full", "ja", "disk full"],
    ["", "en", ""],
    // The variant names the kind of error, not its cause: every agent failure is a Deepseek one.
    ["Deepseek: driftwing-tui 跑挂了: exit 3", "zh-CN", "driftwing-tui 跑挂了: exit 3"],
    ["Deepseek: driftwing-tui 错: boom", "en", "[err_parent_generic_detail]"],
    ["Deepseek: agent crashed", "ja", "agent crashed"],
    ["DbOp: 需要家长 PIN", "zh-CN", "需要家长 PIN"],
    ["Deepseek: 上游 LLM API 错误", "en", "[err_parent_busy]"],
  ])("%j in %s", (text, locale, detail) => {
    expect(parentDetail(fakeT, locale, text)).toBe(detail);
  });

  it("names the missing agent and where the program looked, in the reader's language", () => {
    const text =
      "Deepseek: 找不到 driftwing-tui (DRIFTWING_TUI_BIN, /opt/p/resources/driftwing-tui)";
    const en = parentDetail(translator("en"), "en", text);
    expect(en).toContain("driftwing-tui");
    expect(en).toContain("DRIFTWING_TUI_BIN, /opt/p/resources/driftwing-tui");
    expect(en).not.toMatch(/[\u4e00-\u9fff]/);
    expect(parentDetail(translator("ja"), "ja", text)).toContain("/opt/p/resources/driftwing-tui");
    // The child is not told that trying again helps.
    const card = classifyError(translator("en"), text);
    expect(card.title).toBe(translator("en")("err_agent_missing_title"));
    expect(card.tip).toBe(translator("en")("err_agent_missing_tip"));
    expect(card.tip).not.toBe(translator("en")("err_sidecar_tip"));
  });
});
