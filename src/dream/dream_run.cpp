/*
 * Has a chat model go over memory.md and then the projects' review.md files, and applies its
 * answers. Both kinds of dream take the same path: a gate on the saved state, a prompt,
 * dream_exchange, a parse and an apply, with the outcome recorded in the state that the next gate
 * reads. The projects are reached only after the memory dream succeeded. A failure of the memory
 * dream ends the run, while a project's failure is marked and the loop moves on. A state that
 * cannot be saved does not change the answer.
 */
#include "dream/dream_run.hpp"

#include "dream/dream_state.hpp"
#include "dream/memory_dream.hpp"
#include "dream/project_dream.hpp"
#include "memory/memory_file.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "turn/chat_records.hpp"

namespace pebblix::dream {
namespace {

constexpr size_t kMaxProjects = 3;

// For runs that stop before anything is sent; no failure is counted.
Json skip(std::string_view reason) {
  Json j;
  j["status"] = "skip";
  j["reason"] = reason;
  return j;
}

// The count is given only for failures that were counted, so its absence tells the two sorts
// apart.
Json fail(std::string_view reason, std::optional<uint32_t> failures = std::nullopt) {
  Json j;
  j["status"] = "fail";
  j["reason"] = reason;
  if (failures)
    j["consecutive_failures"] = *failures;
  return j;
}

// A counted failure of the memory dream: saved at once, the answer the same either way.
uint32_t count_failure(const Services& s, DreamState state) {
  // Changes its own copy: the caller's state keeps the old count, and the new one is the return
  // value.
  mark_dream_failure(s, state);
  if (auto saved = save_dream_state(s, state); !saved)
    platform::logf(
        "⚠️ dream_state 失败计数保存不下来 ({}) — 下次重启可能绕节流!",
        saved.error());
  return state.consecutive_failures;
}

bool strip_prefix(std::string& s, std::string_view p) {
  if (!s.starts_with(p))
    return false;
  s.erase(0, p.size());
  return true;
}

// Gives one entry per project whose dream was applied. Skipped and failed projects leave none, so
// an empty array is a normal result.
Json run_project_dreams(const Services& s, const platform::HttpClient& http,
                        const turn::RelayConfig& relay, std::stop_token stop) {
  Json done = Json::array();
  auto root = s.works_root();
  if (!root)
    return done;
  std::error_code ec;
  if (!fs::is_directory(*root, ec))
    return done;
  // A root that cannot be listed says nothing about the projects: their state stays as it is.
  auto candidates = choose_project_candidates(*root, kMaxProjects, s.list_dir);
  if (!candidates) {
    platform::logf("⚠️ project dream: 列不出作品根 {} ({}), 跳过", root->string(),
                   platform::io_error_text(candidates.error()));
    return done;
  }
  // Loaded once and carried through the loop, so a save after one project also writes the marks of
  // those before it.
  ProjectDreamState state = load_project_dream_state(s);
  for (const auto& c : *candidates) {
    if (stop.stop_requested())
      break; // the program is closing: not a failure of the projects left
    const std::string name = project_name(c.folder);
    if (project_dream_throttled(s, get_project_throttle(state, name))) {
      platform::logf("→ project dream {}: skip (节流)", name);
      continue;
    }
    // Taken from the text the prompt is built on, before the request, so it stands for what the
    // model saw even if review.md changes meanwhile.
    const Digest fingerprint = content_digest(c.review);
    auto content = dream_exchange(http, relay, build_project_dream_prompt(c.review), stop);
    if (!content) {
      // An exchange cut short by closing is not held against the project.
      if (stop.stop_requested())
        break;
      // Marked in memory only; the next save in the loop, or the one after it, writes it.
      mark_project_dream_failure(s, state, name);
      continue;
    }
    auto answer = parse_project_dream_result(*content);
    if (!answer) {
      platform::logf("project dream JSON parse 失败 ({}): {}", name, answer.error());
      mark_project_dream_failure(s, state, name);
      (void)save_project_dream_state(s, state);
      continue;
    }
    if (auto applied = apply_project_dream(s, c.folder / "review.md", *answer, fingerprint);
        !applied) {
      platform::logf("project dream apply 失败 ({}): {}", name, applied.error());
      mark_project_dream_failure(s, state, name);
      (void)save_project_dream_state(s, state);
      continue;
    }
    mark_project_dream_success(s, state, name);
    (void)save_project_dream_state(s, state);
    const size_t reqs = answer->accumulated_requirements.size();
    const size_t decs = answer->key_decisions.size();
    platform::logf("✓ project dream: {} 整理完, {} 要求 + {} 决定", name, reqs, decs);
    Json one;
    one["project"] = name;
    one["requirements"] = static_cast<uint32_t>(reqs);
    one["decisions"] = static_cast<uint32_t>(decs);
    done.push_back(std::move(one));
  }
  // Also reached after a stop, so marks not yet written are kept.
  if (auto saved = save_project_dream_state(s, state); !saved)
    platform::logf("project dream_state 最终 save 失败: {}", saved.error());
  return done;
}

} // namespace

// The whole prompt goes as a single user message, with no system message.
std::string dream_request_body(std::string_view model, std::string_view prompt) {
  auto request =
      turn::chat_request(std::string(model), {ChatTurn{"user", std::string(prompt)}}, false, 0.2f);
  return turn::serialize_chat_request(request);
}

// The json fence must go before the bare one, which is a prefix of it: the other way round, the
// word json would stay in front of the object. A fenced {} on its own line becomes {} with line
// breaks around it, and the last trim removes those.
std::string clean_dream_content(std::string_view content) {
  std::string s(platform::trim_ws(content));
  while (strip_prefix(s, "```json")) {
  }
  while (strip_prefix(s, "```")) {
  }
  while (s.ends_with("```"))
    s.erase(s.size() - 3);
  return std::string(platform::trim_ws(s));
}

// Tells failures apart by stage, because run_dreams turns some into a fail result and others into
// an error. The content is returned unparsed, as the memory and project dreams expect different
// answers.
std::expected<std::string, RelayFailure> dream_exchange(const platform::HttpClient& http,
                                                        const turn::RelayConfig& relay,
                                                        std::string_view prompt,
                                                        std::stop_token stop) {
  using K = RelayFailure::Kind;
  auto reply = http.post_json(relay.url, relay.api_key, dream_request_body(relay.model, prompt),
                              std::move(stop));
  if (!reply) {
    const auto& e = reply.error();
    switch (e.kind) {
    case platform::HttpError::Kind::Send:
      return std::unexpected(RelayFailure{K::Net, e.text});
    case platform::HttpError::Kind::Status:
      return std::unexpected(RelayFailure{K::Http, e.text});
    case platform::HttpError::Kind::Body:
      return std::unexpected(RelayFailure{K::Body, e.text});
    }
  }
  // The reply is outside input: it may not be JSON, or may be JSON without a first choice, and the
  // two are reported apart.
  auto body = platform::parse_json_bounded(reply->body);
  if (!body)
    return std::unexpected(RelayFailure{K::Json, std::move(body.error())});
  auto content = turn::first_choice_content(*body);
  if (!content)
    return std::unexpected(RelayFailure{K::NoContent, {}});
  return clean_dream_content(*content);
}

// The order matters: the gates come before the request, the memory is applied before it is logged
// and counted, and the projects come last. Once the memory is applied, later trouble is only
// logged and the status stays ok.
AppResult<Json> run_dreams(const Services& s, const platform::HttpClient& http,
                           const turn::RelayConfig& relay, std::stop_token stop) {
  auto dir = s.data_dir();
  if (!dir)
    return skip("memory path: " + data_dir_error_text(dir.error(), "找不到用户主目录"));
  const fs::path memory_path = *dir / "memory.md";
  auto raw = platform::read_file_bounded(memory_path, memory::kMaxMemoryFileBytes);
  // An unreadable, non-UTF-8 or blank file gives the same skip as a missing one.
  if (!raw || !platform::is_valid_utf8(*raw) || platform::trim_ws(*raw).empty())
    return skip("memory.md 不存在");
  const std::string memory = std::move(*raw);
  // Digest of the memory as sent, handed to the apply step along with the answer.
  const Digest fingerprint = content_digest(memory);
  const DreamState state = load_dream_state(s);
  // A value here is the reason not to dream; none means go ahead.
  if (auto reason = should_dream(s, state, memory.size()))
    return skip(*reason);

  std::optional<std::string> context;
  // The context is optional: without a works root or any reviews the prompt is built from the
  // memory alone.
  if (auto root = s.works_root()) {
    context = collect_project_reviews(*root, 10, 6144, s.list_dir);
    if (context)
      platform::logf("→ dream: 注入 cross-project context {} chars", context->size());
  }

  auto content = dream_exchange(http, relay, build_dream_prompt(memory, context), stop);
  if (!content) {
    using K = RelayFailure::Kind;
    const auto& f = content.error();
    // None of these touch the failure count; only an answer that cannot be parsed or applied does.
    // For a project, by contrast, a failed exchange counts too.
    switch (f.kind) {
    case K::Net:
      return fail("dream net: " + f.text);
    case K::Http:
      return fail("dream HTTP: " + f.text);
    case K::Body:
      return std::unexpected(AppError::deepseek("dream resp body: " + f.text));
    case K::Json:
      return std::unexpected(AppError::deepseek("dream resp json: " + f.text));
    case K::NoContent:
      return fail("dream resp 没 content");
    }
  }
  auto answer = parse_dream_result(*content);
  if (!answer) {
    // The log gets at most the first 500 characters, cut between characters rather than bytes.
    platform::logf("dream JSON parse 失败: {}\nraw (前 500): {}", answer.error(),
                   platform::take_scalars(*content, 500));
    return fail("LLM 返的不是合法 JSON: " + answer.error(), count_failure(s, state));
  }
  if (auto applied = apply_dream_result(s, *answer, memory_path, fingerprint); !applied) {
    platform::logf("dream apply 失败: {}", applied.error());
    return fail("应用失败: " + applied.error(), count_failure(s, state));
  }
  if (auto logged = append_dream_log(s, *answer); !logged)
    platform::logf("dream log append 失败 (memory 已应用): {}", logged.error());

  const uint32_t removed = answer->removed_count;
  const auto pinned = static_cast<uint32_t>(answer->new_pins.size());
  // The totals run on across dreams: with 40 removed so far and 3 now, 43 is saved.
  DreamState next = state;
  mark_dream_success(s, next);
  next.total_removed += removed;
  next.total_pinned += pinned;
  if (auto saved = save_dream_state(s, next); !saved)
    platform::logf("dream_state 保存失败 (memory + log 已应用): {}", saved.error());
  platform::logf("✓ dream: 裁 {} 条, 新 PIN {} 条, 总累积 {} 次", removed, pinned,
                 next.total_dreams);

  // Runs after the memory state is saved, so a stop during the projects cannot lose the memory
  // dream's success. If a stop is already requested, no project is started.
  Json projects = run_project_dreams(s, http, relay, stop);
  Json ok;
  ok["status"] = "ok";
  ok["removed"] = removed;
  ok["pinned"] = pinned;
  ok["themes"] = answer->themes;
  ok["total_dreams"] = next.total_dreams;
  ok["project_dreams"] = std::move(projects);
  return ok;
}

} // namespace pebblix::dream
