/*
 * Finishes an agent turn after the counted round: complete_ask_turn dispatches and strips the
 * memory tags, stores the messages, then leaves through a stopped, silent, failed or answered
 * ending. The checks run in that order, so the first that applies decides, and the error endings
 * shield the touched page before they return. On the answered path find_touched_project picks the
 * folder, which gets its review entry, cleanup, shim and smoke test before the language guard may
 * run one more agent round on it. The silent-round counter and the current project's session id
 * carry over to later turns.
 */
#include "turn/turn_completion.hpp"

#include <chrono>

#include "memory/dispatch_tags.hpp"
#include "memory/tag_strip.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/kv_shim.hpp"
#include "works/review_log.hpp"
#include "works/work_page.hpp"
#include "works/works_root.hpp"

namespace pebblix::turn {
namespace {

using platform::log_line;
using platform::logf;

constexpr const char* kThread = "main";

std::string debug_path(const std::optional<fs::path>& p) {
  return p ? "Some(" + platform::debug_quoted(p->string()) + ")" : "None";
}

// The canonical folder when it resolves inside the root, else none with a "⚠️" line.
std::optional<fs::path> within_root(const fs::path& folder, bool allow_root,
                                    std::string_view source, const platform::Paths& paths) {
  auto w = works::canonical_within_root(folder, allow_root, paths);
  if (w)
    return w->folder;
  logf("⚠️ touched project ({}) 不在作品根里, 不算: {}", source, folder.string());
  return std::nullopt;
}

// Tests the claimed folder against the turn's root, then for an index.html, and last against the
// works root once resolved. The result keeps both names: the one the agent gave and the resolved
// one that is written to.
std::optional<TouchedProject> self_report(const fs::path& root,
                                          const std::optional<fs::path>& touched_dir,
                                          const platform::Paths& paths) {
  if (!touched_dir || !works::path_within(*touched_dir, root))
    return std::nullopt;
  // With an error code, exists answers false instead of throwing, so a folder that can't be
  // examined counts as one without a page.
  std::error_code ec;
  if (!fs::exists(*touched_dir / "index.html", ec))
    return std::nullopt;
  auto canon = within_root(*touched_dir, true, "agent 自报", paths);
  if (!canon)
    return std::nullopt;
  return TouchedProject{*touched_dir, *canon, true};
}

std::optional<TouchedProject> modified(const works::ProjectSnapshot& before,
                                       const works::ProjectSnapshot& after,
                                       const platform::Paths& paths) {
  auto cand = works::latest_modified_project(before, after, paths);
  if (!cand)
    return std::nullopt;
  // The root itself is refused here: a changed file somewhere must not make the whole works folder
  // the project.
  auto canon = within_root(*cand, false, "mtime 启发", paths);
  if (!canon)
    return std::nullopt;
  return TouchedProject{*cand, *canon, true};
}

// The page for the smoke test and the language guard: inside the root, a regular file (a FIFO
// must not hold the turn), read whole only up to the bound; anything else is passed over.
std::optional<std::string> read_page(const fs::path& dir, const platform::Paths& paths) {
  auto page = works::read_work_file(dir / "index.html", works::kMaxWorkPageBytes, paths);
  if (!page && page.error() == std::errc::file_too_large)
    logf("→ {} 超过 {} bytes, 不做烟测和语言检查", (dir / "index.html").string(),
         works::kMaxWorkPageBytes);
  // Text that is not valid UTF-8 is passed over without a log line, so neither the HTML check nor
  // the word count has to deal with broken sequences.
  if (!page || !platform::is_valid_utf8(*page))
    return std::nullopt;
  // The move is needed because the result is built from a different type: returning *page as it is
  // would copy the whole page.
  return std::move(*page);
}

// Policy and shim into the page on disk, whatever its size. A page that cannot be shielded on
// disk is still shielded as it is served; the failure is logged.
void shield(const fs::path& dir, const platform::Paths& paths) {
  if (auto r = works::inject_kv_shim(dir, paths); !r)
    logf("⚠️ 作品页面没能加上 policy 和 shim ({}): {}", (dir / "index.html").string(),
         platform::io_error_text(r.error()));
}

// After the shim went in: a page that is broken now is only reported.
void smoke_test(const fs::path& dir, const char* label, const platform::Paths& paths) {
  auto page = read_page(dir, paths);
  if (!page)
    return;
  auto [ok, message] = works::validate_work_html(*page);
  // The label is a format string known only at run time, so the compiler can't check it: each
  // caller must leave two placeholders, first the path, then the message.
  if (!ok)
    platform::log_line(fmt::format(fmt::runtime(label), (dir / "index.html").string(), message));
}

void set_session(const AgentTurn& t, const fs::path& root, const std::string& session_id) {
  // Replaces folder and session id together, so the id can't be left paired with the folder of an
  // earlier turn.
  t.current_project.with([&](auto& cp) { cp = works::CurrentProject{root, session_id}; });
}

// Runs at most one correction round and returns nothing: whatever happens in it is logged, and the
// turn's answer stands. The caller decides whether the guard applies at all.
void language_guard(const AgentTurn& t, const AskTurnContext& ctx, const TouchedProject& touched) {
  auto page = read_page(touched.canonical, ctx.paths);
  if (!page)
    return;
  auto detail = count_english_ui_words(visible_html_text(*page), ctx.lang);
  if (!detail) {
    log_line("→ v1.3.70 语言守卫: 作品界面语言 OK / 无法判定, 不纠正\n");
    return;
  }
  logf("→ v1.3.70 语言守卫: 作品界面语言不对 ({}) → 追加 1 轮纠正", *detail);

  // The request goes out under the session id of the counted round, so it follows on from the
  // conversation that made the page.
  auto inv = agent_invocation(t, ctx, std::string(ui_language_fix_request(ctx.lang)),
                              ctx.counted_run.session_id);
  auto fix = dw_tui::run_dw_tui(inv);
  // A cancel during the correction round ends it with the killed agent's exit: that is a failure
  // too, and must not bring back the session the cancel cleared.
  std::optional<std::string> failure;
  // The order counts: without a run there is no result to look into, and a cancel is tested before
  // the run's own error so that a killed agent is logged as cancelled.
  if (!fix)
    failure = fix.error().display();
  else if (t.cancel_requested.load())
    failure = kCancelledText;
  else if (fix->error)
    failure = *fix->error;
  if (failure) {
    logf("⚠️ v1.3.70 语言守卫: 纠正轮失败/取消 (忽略): {}", *failure);
    // A round that failed halfway may already have rewritten index.html, so the page gets its shim
    // again and is tested even though the round is ignored.
    shield(touched.canonical, ctx.paths);
    smoke_test(touched.canonical,
               "⚠️ v1.3.71 语言守卫: 重注入后 HTML 烟测仍失败 ({}): {}\n",
               ctx.paths);
    return;
  }
  logf("→ v1.3.70 语言守卫: 纠正轮跑完 tool_calls={}, out_tokens={}", fix->tool_calls,
       fix->output_tokens);
  shield(touched.canonical, ctx.paths);
  // Reached only after a good round; one that reports no id leaves the session set before the
  // guard in place.
  if (fix->session_id)
    set_session(t, ctx.root, *fix->session_id);
  page = read_page(touched.canonical, ctx.paths);
  if (!page)
    return;
  if (auto again = count_english_ui_words(visible_html_text(*page), ctx.lang))
    logf("→ v1.3.70 语言守卫: 纠正后仍疑似英文 ({}), 不再重试", *again);
  else
    log_line("→ v1.3.70 语言守卫: 纠正后界面语言已 OK\n");
}

// An unset language is guarded too. Codes are compared whole, so "en", "fr" and a bare "zh" all
// skip the guard.
bool guarded_language(const LangCode& lang) {
  return !lang || *lang == "ja" || *lang == "ko" || *lang == "th" || *lang == "zh-CN" ||
         *lang == "zh-TW";
}

} // namespace

std::optional<TouchedProject>
find_touched_project(const fs::path& root, const std::optional<fs::path>& touched_dir,
                     const works::ProjectSnapshot& before, const works::ProjectSnapshot& after,
                     std::string_view reply_text, const platform::Paths& paths) {
  // The self-report wins even when the snapshots point to a different folder; they are compared
  // only if it yields nothing.
  if (auto self = self_report(root, touched_dir, paths)) {
    logf("→ touched project = agent 自报: {}", self->path.string());
    return self;
  }
  if (auto m = modified(before, after, paths)) {
    logf("→ touched project = mtime 启发: {}", m->path.string());
    return m;
  }
  if (reply_text.empty())
    return std::nullopt;
  auto named = works::find_mentioned_project(root, reply_text);
  if (!named)
    return std::nullopt;
  auto canon = within_root(*named, false, "LLM 提到", paths);
  if (!canon)
    return std::nullopt;
  logf("→ 没有 touched, 但 LLM 提到了 existing: {}", named->string());
  // worked_on stays false, so complete_ask_turn neither stores a language for this project nor
  // starts a correction round on it, though it still gets a review entry and the shim.
  return TouchedProject{*named, *canon, false};
}

void shield_touched_page(const AskTurnContext& ctx, const std::optional<fs::path>& touched_dir) {
  auto target = self_report(ctx.root, touched_dir, ctx.paths);
  // The second snapshot is taken only when the self-report gives nothing. A project merely named
  // in the reply is not looked for, as the round did not write to it.
  if (!target)
    target = modified(ctx.snapshot_before, project_snapshot(ctx), ctx.paths);
  if (target)
    shield(target->canonical, ctx.paths);
}

AppResult<AskResult> complete_ask_turn(const AgentTurn& t, const AskArgs& a, AskTurnContext& ctx) {
  const dw_tui::AgentRunResult& run = ctx.counted_run;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               ctx.started_at)
                  .count();
  logf("→ driftwing-tui 跑完 {}s, tool_calls={}, status={}, tokens in={}/out={}{}", secs,
       run.tool_calls, run.status, run.input_tokens, run.output_tokens,
       ctx.silent_retries > 0 ? fmt::format(" (silent-retry x{})", ctx.silent_retries) : "");

  // Needs the raw output, since the tags are gone from reply_text, the text that is stored,
  // searched for a project name and returned.
  auto outcome = memory::dispatch_tags(t.memory, run.output, ctx.project_dir);
  if (outcome.handled > 0)
    logf("→ ask_xiaomu memory: 处理了 {} 个 tag", outcome.handled);

  std::string reply_text = memory::strip_tags(run.output);
  logf("→ LLM 最终消息 (stripped): {}", truncate_chars(reply_text, 200));

  // All four signs must hold. Three tokens that leave just a newline are silent; the same output
  // after one tool call is not, nor is a reply made up of tags alone once it takes five tokens.
  bool silent = !run.touched_dir && run.output_tokens <= 4 && run.tool_calls == 0 &&
                platform::trim_ws(reply_text).empty();
  // A stop is no silence: quick Stops must not add up to "连续 N 轮没回".
  uint32_t cnt = t.silent_rounds.load();
  if (!ctx.stopped) {
    // Counts silent rounds in a row: silent, silent, answered gives 1, 2, 0. The load and the
    // store are separate steps, so the count holds only while one turn at a time gets here.
    cnt = silent ? cnt + 1 : 0;
    t.silent_rounds.store(cnt);
  }
  logf("→ ask_xiaomu 持久化 — prompt {} chars, llm_text {} chars, silent={} (cnt={}){}",
       a.prompt.size(), reply_text.size(), silent, cnt, ctx.stopped ? " (停下的一轮)" : "");

  // Storing: one acquisition for both messages; no store failure ends the turn.
  {
    // The history shows the display text when there is one; a blank one falls back to the prompt.
    std::string user = a.display && !platform::trim_ws(*a.display).empty() ? *a.display : a.prompt;
    auto lock = t.store.lock();
    if (!lock) {
      logf("🚨 ask_xiaomu DB lock 失败 (poisoned?): {}", lock.error());
    } else {
      store::StateStore& s = ***lock;
      if (a.persist_user.value_or(true)) {
        if (auto r = s.append_message(kThread, "user", user); !r)
          logf("🚨 ask_xiaomu DB user 写入失败: {}", r.error().outermost());
        else
          log_line("→ ask_xiaomu DB: user 写入 OK\n");
      } else {
        log_line("→ ask_xiaomu DB: user 跳过 (401 重试, 首轮已写)\n");
      }
      // The user's message stays stored although no answer follows it. A stopped round that got
      // some text out is not silent, so its partial reply is stored.
      if (silent) {
        log_line("→ ask_xiaomu DB: assistant 跳过 (silent round, 不污染下一轮 history)\n");
      } else if (auto r = s.append_message(kThread, "assistant", reply_text); !r) {
        logf("🚨 ask_xiaomu DB assistant 写入失败: {}", r.error().outermost());
      } else {
        log_line("→ ask_xiaomu DB: assistant 写入 OK\n");
      }
    }
  }

  // The agent's conversation goes on after a stop: the next turn resumes it as it was.
  if (ctx.stopped) {
    // Tested before silence, because a round stopped before it said anything also looks silent and
    // would lose its session id below.
    logf("→ 这一轮被停下 (out_tokens={}, tool_calls={}), session_id 和静默计数不动",
         run.output_tokens, run.tool_calls);
    shield_touched_page(ctx, run.touched_dir);
    return std::unexpected(AppError::deepseek(kCancelledText));
  }
  if (silent) {
    // Drops the id but keeps the folder, so the next turn has no long conversation to resume.
    t.current_project.with([](auto& cp) {
      if (cp)
        cp->session_id.reset();
    });
    logf("→ v1.3.52 #248: 静默 round (out_tokens={}, tool_calls={}, cnt={}) → 砍 session_id",
         run.output_tokens, run.tool_calls, cnt);
    shield_touched_page(ctx, run.touched_dir);
    // The counter is at least 1 here. At 1 the user is told to ask again in the restarted
    // conversation; from 2 on the error names the number of rounds and points to the service.
    if (cnt < 2)
      return std::unexpected(AppError::deepseek(
          "AGENT_SILENT: 小木这次没说话, 对话太长累了, 已自动重启对话, 再问一次试试"));
    return std::unexpected(AppError::deepseek(
        fmt::format("上游 LLM API 错误: 连续 {} 轮没回, 可能是 LLM 服务忙, 等 1-2 分钟再试", cnt)));
  }
  // Comes after the silent check, so a failed round without any output is answered as silent.
  // Returning here also keeps the failed round's session id from being taken over.
  if (run.error) {
    shield_touched_page(ctx, run.touched_dir);
    return std::unexpected(
        AppError::deepseek("driftwing-tui 错: " + truncate_chars(*run.error, 600)));
  }

  if (run.session_id)
    set_session(t, ctx.root, *run.session_id);

  // Taken before the review entry, cleanup and shim below, whose own writes would otherwise show
  // up as changes made by the agent.
  auto after = project_snapshot(ctx);
  auto touched = find_touched_project(ctx.root, run.touched_dir, ctx.snapshot_before, after,
                                      reply_text, ctx.paths);

  if (touched) {
    if (touched->worked_on && ctx.lang)
      remember_project_lang(touched->canonical, *ctx.lang);
    works::append_review_entry(touched->canonical, reply_text, t.memory.clock);
    if (unsigned n = works::cleanup_temp_files(touched->canonical); n > 0)
      logf("→ 兜底清理 {} 个 LLM 辅助文件", n);
    // The shim goes in before the smoke test, so the test judges the page with the injected code
    // in it.
    shield(touched->canonical, ctx.paths);
    smoke_test(touched->canonical, "⚠️ HTML 烟测失败 ({}): {}\n", ctx.paths);
    // A stop may arrive after the counted round has ended; checking the flag here keeps it from
    // being followed by a fresh agent run.
    if (guarded_language(ctx.lang) && touched->worked_on && !t.cancel_requested.load())
      language_guard(t, ctx, *touched);
  }

  AskResult r;
  if (touched) {
    std::error_code ec;
    // Holds a file path under the name the turn uses, not the resolved one, and stays empty when
    // there is no index.html.
    if (fs::exists(touched->path / "index.html", ec))
      r.project_url = (touched->path / "index.html").string();
  }
  logf("→ touched project: {} (index exists: {})",
       debug_path(touched ? std::optional(touched->path) : std::nullopt), !r.project_url.empty());
  r.project_dir = touched ? touched->path.string() : ctx.root.string();
  r.output = std::move(reply_text);
  r.model = ctx.relay.model;
  // These figures are the counted round's own; those of a correction round are logged but not
  // added.
  r.input_tokens = run.input_tokens;
  r.output_tokens = run.output_tokens;
  r.tool_calls = run.tool_calls;
  r.status = run.status;
  r.session_id = run.session_id;
  r.is_continuation = ctx.is_continuation;
  return r;
}

} // namespace pebblix::turn
