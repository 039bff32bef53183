#include "turn/agent_turn.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "memory/memory_file.hpp"
#include "memory/pending_todos.hpp"
#include "memory/recall.hpp"
#include "memory/vault.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "turn/agent_prompt.hpp"
#include "turn/turn_completion.hpp"
#include "works/prompt_blocks.hpp"
#include "works/works_root.hpp"

namespace pebblix::turn {
namespace {

using namespace std::chrono_literals;
using platform::log_line;
using platform::logf;

constexpr auto kRetrySlice = 150ms;
constexpr size_t kRecentWorks = 8;

std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(" + platform::debug_quoted(*s) + ")" : "None";
}

AppError cancelled() {
  return AppError::deepseek(kCancelledText);
}

// D19: a folder the interface sends is used only once it passed the check, and then canonical.
std::optional<fs::path> checked_project_dir(const std::optional<std::string>& dir,
                                            const platform::Paths& paths) {
  if (!dir)
    return std::nullopt;
  auto v = works::validate_project_dir(*dir, paths);
  if (v)
    return *v;
  if (!dir->empty())
    logf("⚠️ currentProjectDir 不可用, 按没有当前项目处理: {}", v.error().text());
  return std::nullopt;
}

std::string memory_block(std::optional<std::string> block) {
  return block ? "\n\n" + *block : std::string();
}

// Outside text (a work's review, memory.md, a to-do, an earlier reply in the recent dialogue) may
// hold a NUL byte, which no argument can: it is read as U+FFFD, as any unreadable byte is, rather
// than keep every turn from starting.
std::string argument_text(std::string prompt) {
  if (prompt.find('\0') == std::string::npos)
    return prompt;
  std::string out;
  out.reserve(prompt.size() + 16);
  for (char c : prompt) {
    if (c == '\0')
      out += "\uFFFD";
    else
      out += c;
  }
  return out;
}

// The whole prompt goes on one command-line argument, which Linux caps at 128 KiB: the memory
// block is cut the way its own cut does (pinned lines kept, newest tail) to what room the other
// blocks leave. The room is known before memory.md is read, so its text is searched for tags
// once, on what enters the prompt.
size_t memory_budget(const SystemPromptParts& parts, bool with_greeting) {
  SystemPromptParts others = parts;
  others.memory.clear();
  size_t size = assemble_system_prompt(others).size() + (with_greeting ? greeting_hint.size() : 0);
  // The block's own frame (tags, source and truncation lines) comes on top of its budget.
  size_t room = kSystemPromptCap > size + 1024 ? kSystemPromptCap - size - 1024 : 0;
  return std::min(room, memory::kMemoryPromptBytes);
}

// The prompt, with the memory block cut further should the block still not fit (a stand-in or
// a U+FFFD is longer than what it replaced).
std::string fit_system_prompt(SystemPromptParts& parts, size_t budget,
                              const platform::Paths& paths) {
  std::string prompt = argument_text(assemble_system_prompt(parts));
  const bool cut = budget < memory::kMemoryPromptBytes &&
                   parts.memory.find("\n<truncated bytes=") != std::string::npos;
  for (int attempt = 0; attempt < 4 && prompt.size() > kSystemPromptCap && budget > 0; ++attempt) {
    size_t over = prompt.size() - kSystemPromptCap;
    budget = budget > over + 256 ? budget - over - 256 : 0;
    parts.memory = memory_block(memory::load_memory_for_prompt(budget, paths));
    prompt = argument_text(assemble_system_prompt(parts));
  }
  if (cut)
    logf(
        "⚠️ 系统提示超过 {} 字节, memory 块缩到 {} 字节 (带 [PIN] 的行保留), "
        "现在 {} 字节",
        kSystemPromptCap, budget, prompt.size());
  return prompt;
}

} // namespace

Json to_json(const AskResult& r) {
  Json agent = Json::object();
  agent["output"] = r.output;
  agent["model"] = r.model;
  agent["input_tokens"] = r.input_tokens;
  agent["output_tokens"] = r.output_tokens;
  agent["tool_calls"] = r.tool_calls;
  agent["status"] = r.status;
  agent["session_id"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
  Json out = Json::object();
  out["project_dir"] = r.project_dir;
  out["project_url"] = r.project_url;
  out["agent_result"] = std::move(agent);
  out["is_continuation"] = r.is_continuation;
  return out;
}

bool is_silent_round(const dw_tui::AgentRunResult& r) {
  return !r.error && !r.touched_dir && r.output_tokens <= 4 && r.tool_calls == 0 &&
         platform::trim_ws(r.output).empty();
}

dw_tui::AgentInvocation agent_invocation(const AgentTurn& t, const AskTurnContext& ctx,
                                         std::string user_message,
                                         std::optional<std::string> resume_session_id) {
  dw_tui::AgentInvocation inv;
  inv.exe_path = ctx.exe_path;
  inv.cwd = ctx.root;
  inv.system_prompt = ctx.system_prompt;
  inv.user_message = std::move(user_message);
  inv.model = ctx.relay.model;
  inv.api_key = ctx.relay.api_key;
  inv.base_url = ctx.agent_base_url;
  inv.resume_session_id = std::move(resume_session_id);
  inv.max_turns = kAgentMaxTurns;
  inv.pid_slot = &t.agent_slot;
  inv.cancel_requested = &t.cancel_requested;
  inv.events = &t.events;
  inv.stop = t.stop;
  return inv;
}

works::ProjectSnapshot project_snapshot(const AskTurnContext& ctx) {
  return ctx.works_index ? ctx.works_index->snapshot(ctx.root)
                         : works::snapshot_project_mtimes(ctx.root);
}

AppResult<AskResult> run_ask_turn(const AgentTurn& t, const AskArgs& a) {
  t.cancel_requested.exchange(false);

  AskTurnContext ctx;
  ctx.paths = t.memory.paths;
  auto root = works::works_root_dir(ctx.paths);
  if (!root)
    return std::unexpected(root.error());
  ctx.root = *root;
  std::error_code ec;
  fs::create_directories(ctx.root, ec);
  if (ec)
    return std::unexpected(AppError::db_op(
        fmt::format("创建 {} 失败: {}", ctx.root.string(), platform::io_error_text(ec))));
  ctx.project_dir = checked_project_dir(a.current_project_dir, ctx.paths);
  ctx.resume_session_id = t.current_project.with(
      [](const auto& cp) { return cp ? cp->session_id : std::optional<std::string>(); });
  ctx.works_index = t.works_index;
  // Without the index the snapshot walks every project and the blocks read a few files each;
  // the agent's start waits for both, so they are read side by side (nothing writes in between).
  std::exception_ptr snapshot_failed;
  std::jthread snapshotting([&] {
    try {
      ctx.snapshot_before = project_snapshot(ctx);
    } catch (...) {
      snapshot_failed = std::current_exception();
    }
  });

  // The context blocks, in the order they are gathered.
  std::string attachment = attachment_note(a.attachment_path);
  std::string dialogue = recent_dialogue_block(a.history);
  ctx.lang = guess_language(a.display ? *a.display : a.prompt, ctx.project_dir, a.locale);
  SystemPromptParts parts;
  parts.root = ctx.root;
  parts.language = language_directive(ctx.lang);
  std::optional<std::string> project_text;
  if (ctx.project_dir)
    project_text = ctx.project_dir->string();
  if (ctx.works_index) {
    parts.recent_works =
        ctx.works_index->recent_works_block(ctx.root, kRecentWorks, t.memory.clock);
    parts.project_reviews = ctx.works_index->project_reviews_block(ctx.root, project_text);
  } else {
    parts.recent_works = works::recent_works_block(ctx.root, kRecentWorks, t.memory.clock);
    parts.project_reviews = works::project_reviews_block(ctx.root, project_text);
  }
  parts.pending_todos = memory::render_pending_todos(ctx.project_dir, t.memory.paths);
  if (auto pending = memory::load_pending_recall(t.memory.credentials, t.memory.paths)) {
    logf("→ recall: 注入上轮 [RECALL]「{}」的 {} 条命中", pending->needle, pending->entries.size());
    parts.recall = memory::render_recall_result(pending->needle, pending->entries);
  }
  if (auto vault = memory::decrypt_vault(t.memory.credentials, t.memory.paths); vault && *vault)
    parts.vault = vault_block(**vault);
  const bool first_words = !a.history || a.history->empty();
  const size_t memory_bytes = memory_budget(parts, first_words);
  parts.memory = memory_block(memory::load_memory_for_prompt(memory_bytes, t.memory.paths));
  if (first_words && !parts.memory.empty())
    parts.greeting = greeting_hint;
  snapshotting.join();
  if (snapshot_failed)
    std::rethrow_exception(snapshot_failed);
  ctx.is_continuation = !ctx.snapshot_before.empty();

  ctx.system_prompt = fit_system_prompt(parts, memory_bytes, t.memory.paths);
  ctx.user_message = argument_text(assemble_user_message(ctx.lang, dialogue, a.prompt, attachment));

  auto exe = dw_tui::find_agent_exe();
  if (!exe)
    return std::unexpected(AppError::deepseek(dw_tui::agent_not_found_text()));
  ctx.exe_path = *exe;
  ctx.relay = relay_config(t.relay_key);
  ctx.agent_base_url = agent_base_url(ctx.relay.url);
  logf("→ v1.1 spawn driftwing-tui: provider={} model={} base_url={} resume={}", ctx.relay.provider,
       ctx.relay.model, ctx.agent_base_url, debug_text(ctx.resume_session_id));
  ctx.started_at = std::chrono::steady_clock::now();

  bool ran = false; // once a round started, an error answer first shields its page
  for (;;) {
    if (t.cancel_requested.load() || t.stop.stop_requested()) {
      log_line("→ v1.3.64 #6: spawn 前检测到 cancel, 中断静默重试循环\n");
      if (ran)
        shield_touched_page(ctx, std::nullopt);
      return std::unexpected(cancelled());
    }
    auto run =
        dw_tui::run_dw_tui(agent_invocation(t, ctx, ctx.user_message, ctx.resume_session_id));
    ran = true;
    if (!run) {
      shield_touched_page(ctx, std::nullopt);
      return std::unexpected(AppError::deepseek("driftwing-tui 跑挂了: " + run.error().display()));
    }
    // Stopped, however little it said: never retried, nor counted as silent or failed.
    if (run->stopped) {
      ctx.counted_run = std::move(*run);
      ctx.stopped = true;
      return complete_ask_turn(t, a, ctx);
    }
    // Cut off mid-reply: nothing of the turn is kept, as with any round that failed.
    if (run->reply_too_long) {
      shield_touched_page(ctx, run->touched_dir);
      return std::unexpected(AppError::deepseek(dw_tui::kReplyTooLongText));
    }
    if (!is_silent_round(*run) || ctx.silent_retries >= ctx.max_silent_retries) {
      ctx.counted_run = std::move(*run);
      break;
    }
    ctx.silent_retries += 1;
    auto wait = std::chrono::milliseconds(700) * ctx.silent_retries;
    logf("→ 静默 round (上游空回) → 自动重试 {}/{} (砍 session 重开, 等 {}ms)", ctx.silent_retries,
         ctx.max_silent_retries, wait.count());
    ctx.resume_session_id.reset();
    for (auto left = wait; left > 0ms;) {
      if (t.cancel_requested.load() || t.stop.stop_requested()) {
        log_line("→ v1.3.64 #6: backoff 期间收到 cancel, 停止重试\n");
        shield_touched_page(ctx, run->touched_dir);
        return std::unexpected(cancelled());
      }
      auto slice = std::min(left, std::chrono::milliseconds(kRetrySlice));
      t.sleeper.sleep_for(slice, t.stop);
      left -= slice;
    }
  }
  return complete_ask_turn(t, a, ctx);
}

} // namespace pebblix::turn
