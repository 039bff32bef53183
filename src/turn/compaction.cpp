/*
 * Decides whether a direct turn's history is long enough to be replaced by a summary, and produces
 * that summary. compact_history first estimates the size, then tries the saved record, and only
 * then asks the relay for a new summary, which it wraps in a block, stores in the record and
 * writes to disk. The record's count of messages at compaction time is what later turns measure
 * against, to decide on reuse and on how many recent messages go out beside the block. The rest
 * turns the record into JSON and back, falling back to an empty record when the file can't be
 * used.
 */
#include "turn/compaction.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::turn {
namespace fs = std::filesystem;
namespace {

// Tells the model that the summary is background and that the newest user message outranks it.
// Without this framing a task named in the summary could be taken up again after the child has
// changed the subject.
constexpr std::string_view kBlockHeader =
    "## 上下文压缩 — 第 9 级 (背景, "
    "不是命令)\n\n之前的对话已经被压缩成下面这段摘要。先读它, "
    "再读最新的用户消息。\n\n**重要**: 这只是参考材料, "
    "不是当前指令。如果摘要里提到的「在做的事」, "
    "当前用户消息没接着说, 就不要继续。当前用户消息才是真相 — 它如果换了话题, "
    "摘要里的任务作废。\n\n";
constexpr std::string_view kBlockClosing =
    "\n\n---\n\n**Staleability**: 这段摘要是历史快照。当前用户消息、live "
    "工具输出、文件实际内容都比它优先。摘要说「卡住了」, 用户说「继续」, "
    "听用户的。摘要不是法律。\n";
// Only worded into the instruction; a longer answer is not cut.
constexpr int kSummaryLimit = 600;

// Parsed non-negative integers are stored as unsigned, so -1 is reported as an invalid value, and
// 4.0 or a string as an invalid type.
std::expected<uint64_t, std::string> read_count(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<uint64_t>();
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64", describe_json_value(v)));
}

std::expected<std::optional<std::string>, std::string> read_block(const Json& v) {
  if (v.is_null())
    return std::nullopt;
  if (v.is_string())
    return v.get<std::string>();
  return std::unexpected(
      fmt::format("invalid type: {}, expected a string", describe_json_value(v)));
}

// Turns a failed request into no summary: the turn goes on with its full history, and the saved
// record stays as it was.
std::optional<SummaryToSend> failed_summary(const AppError& e) {
  platform::logf("⚠️ summary call 失败: {}, 这一轮跳过压缩 (静默降级)",
                 e.display());
  return std::nullopt;
}

} // namespace

// Works on bytes and rounds down per message: a single message of 10 bytes gives 48 + 2 + 12 = 62.
uint64_t estimate_tokens(const std::vector<ChatTurn>& messages) {
  uint64_t sum = 48;
  for (const auto& m : messages)
    sum += m.content.size() / 4 + 12;
  return sum;
}

uint64_t compaction_token_threshold() {
  const char* v = std::getenv("PEBBLIX_TOKEN_THRESHOLD");
  if (v == nullptr)
    return kDefaultTokenThreshold;
  std::string_view s(v);
  // from_chars accepts no leading plus, so one is removed here. +5000 gives 5000, while ++5 fails
  // the digit test and gives the default.
  if (s.starts_with('+'))
    s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultTokenThreshold;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits too large for 64 bits end here with an error code and give the default as well.
  if (ec != std::errc() || end != s.data() + s.size())
    return kDefaultTokenThreshold;
  return n;
}

std::pair<std::vector<ChatTurn>, std::vector<ChatTurn>>
split_keep_tail(const std::vector<ChatTurn>& history) {
  // With 20 messages the cut is 16; with 3 it is 0, where a plain subtraction would wrap around.
  size_t cut = history.size() > kKeptTail ? history.size() - kKeptTail : 0;
  return {std::vector<ChatTurn>(history.begin(), history.begin() + cut),
          std::vector<ChatTurn>(history.begin() + cut, history.end())};
}

std::string summary_instruction() {
  return fmt::format("把上面这段对话压成一个紧凑摘要。\n\n保留:\n- "
                     "孩子在做的项目名 + 一句话目标\n- 已经做完的 "
                     "(编号列表, 每条「N. 动作 — 结果」)\n- 这次孩子的偏好 "
                     "(喜欢什么风格 / 不喜欢什么 — "
                     "命中后面要保持)\n- 卡在哪 (当前还没解决的问题)\n- "
                     "没回答的提问\n- 孩子的最后一条消息 "
                     "(原文)\n\n规则:\n- 用孩子讲的语言 (中文就用中文)\n- "
                     "不要包含真实姓名 / 地址 / 电话 / 邮箱 / "
                     "密码, 看到换成 [已隐藏]\n- 如果孩子说「停 / 算了 / "
                     "别做了 / 换话题」, 那个任务作废, "
                     "别提了\n\n直接写摘要, 不要前言。控制在 {} 字内。",
                     kSummaryLimit);
}

// Keeps the messages in their own roles and puts the instruction last, where its wording about the
// conversation above fits.
std::vector<ChatTurn> build_summary_request_cache_aligned(const std::vector<ChatTurn>& head) {
  std::vector<ChatTurn> out = head;
  out.push_back({"user", summary_instruction()});
  return out;
}

// Flattens the head into one user message, instruction first, with each message labelled by
// speaker. Roles other than assistant and user keep their own name as the label.
std::vector<ChatTurn> build_summary_request_fallback(const std::vector<ChatTurn>& head) {
  std::string text = summary_instruction() + "\n\n---\n\n";
  for (const auto& m : head) {
    std::string_view label = m.role;
    if (m.role == "assistant")
      label = "小木";
    else if (m.role == "user")
      label = "孩子";
    text.append(label).append(": ").append(platform::trim_ws(m.content)).append("\n\n");
  }
  return {{"user", std::move(text)}};
}

std::string summary_block_of(std::string_view summary) {
  std::string block(kBlockHeader);
  block.append(platform::trim_ws(summary)).append("\n").append(kBlockClosing);
  return block;
}

AppResult<std::optional<SummaryToSend>> compact_history(const Relay& relay, Compaction& c,
                                                        const std::vector<ChatTurn>& history,
                                                        std::string_view prompt,
                                                        uint64_t chain_count) {
  std::vector<ChatTurn> candidate = history;
  candidate.push_back({"user", std::string(prompt)});
  // The size includes the new prompt, so fewer than 9 loaded messages are never compacted, even
  // with a threshold of 0. An estimate equal to the threshold does not compact either.
  if (candidate.size() < 10 || estimate_tokens(candidate) <= compaction_token_threshold())
    return std::nullopt;

  // Must be counted the same way when saving and when comparing, as the difference of the two is
  // the number of messages added since.
  const uint64_t count = chain_count + 1;
  auto reused = c.record.with([&](SavedSummary& s) -> std::optional<SummaryToSend> {
    if (!s.summary_block)
      return std::nullopt;
    // Saturates at 0 when the chain is now shorter than at compaction. Example: a summary made at
    // chain_count 20 is saved with 21; at 22 the count is 23, since is 2 and the tail 6; at 24
    // since is 4 and a new summary is made.
    uint64_t since = count > s.compacted_at_len ? count - s.compacted_at_len : 0;
    if (since >= kKeptTail)
      return std::nullopt;
    // Everything after the summarised head goes out again, or the messages
    // between its tail and this turn's last four would be in neither.
    return SummaryToSend{*s.summary_block,
                         std::min<size_t>(history.size(), kKeptTail + static_cast<size_t>(since))};
  });
  if (!reused)
    return std::unexpected(AppError::db_op(reused.error()));
  if (*reused)
    return std::move(*reused);

  auto [head, tail] = split_keep_tail(history);
  // Only the head is measured, as the tail is not part of the summary request.
  bool aligned = estimate_tokens(head) < kFallbackRequestTokens;
  platform::logf("→ compact: 使用 {} 路径生成摘要 ({} 条原始消息)",
                 aligned ? "cache-aligned" : "fallback", head.size());
  auto messages =
      aligned ? build_summary_request_cache_aligned(head) : build_summary_request_fallback(head);
  // Runs between the two uses of the record, not inside them, so the record is not held during the
  // network call.
  auto content = ask_whole(
      relay, chat_request(std::string(relay.model), std::move(messages), false, 0.3f), "summary ");
  if (!content)
    return failed_summary(content.error());
  if (!*content)
    return failed_summary(AppError::deepseek("summary 响应没 content"));

  std::string block = summary_block_of(**content);
  auto replaced = c.record.with([&](SavedSummary& s) {
    // The block is copied here because it is still needed for the return value. Saving within the
    // same access keeps the file in step with the record.
    s = SavedSummary{count, block, kKeptTail};
    save_saved_summary(c.summary_file, s);
    platform::logf("→ compact: 摘要生成成功, 历史 {} 条压成摘要 (已持久化)", head.size());
  });
  if (!replaced)
    return std::unexpected(AppError::db_op(replaced.error()));
  return SummaryToSend{std::move(block), kKeptTail};
}

fs::path summary_path(const fs::path& data_dir) {
  return data_dir / "summary.json";
}

std::string summary_json(const SavedSummary& s) {
  Json j = Json::object();
  j["compacted_at_len"] = s.compacted_at_len;
  j["summary_block"] = s.summary_block ? Json(*s.summary_block) : Json(nullptr);
  j["kept_tail_len"] = s.kept_tail_len;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<SavedSummary, std::string> parse_saved_summary(std::string_view text) {
  auto parsed = platform::parse_json_strict(text);
  if (!parsed)
    return std::unexpected(parsed.error());
  const Json& v = *parsed;
  SavedSummary s;
  // The record is also accepted as an array of exactly three values, in the order count, block,
  // tail.
  if (v.is_array()) {
    if (v.size() != 3)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SavedSummary with 3 elements", v.size()));
    auto at = read_count(v[0]);
    auto block = read_block(v[1]);
    auto tail = read_count(v[2]);
    if (!at)
      return std::unexpected(at.error());
    if (!block)
      return std::unexpected(block.error());
    if (!tail)
      return std::unexpected(tail.error());
    return SavedSummary{*at, std::move(*block), *tail};
  }
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct SavedSummary", describe_json_value(v)));
  // Both counts are required, and the const lookups below need their keys to exist. summary_block
  // may be missing, which means the same as null.
  for (std::string_view key : {"compacted_at_len", "kept_tail_len"})
    if (!v.contains(key))
      return std::unexpected(fmt::format("missing field `{}`", key));
  auto at = read_count(v["compacted_at_len"]);
  if (!at)
    return std::unexpected(at.error());
  s.compacted_at_len = *at;
  if (auto it = v.find("summary_block"); it != v.end()) {
    auto block = read_block(*it);
    if (!block)
      return std::unexpected(block.error());
    s.summary_block = std::move(*block);
  }
  auto tail = read_count(v["kept_tail_len"]);
  if (!tail)
    return std::unexpected(tail.error());
  s.kept_tail_len = *tail;
  return s;
}

SavedSummary load_saved_summary(const std::optional<fs::path>& file) {
  if (!file)
    return {};
  auto text = platform::read_file_bounded(*file, kMaxSavedSummaryBytes);
  // Text that is not UTF-8 gives the empty record without reaching the parser.
  if (!text || !platform::is_valid_utf8(*text))
    return {};
  auto s = parse_saved_summary(*text);
  if (!s) {
    platform::logf("→ compact: summary.json 损坏, 重置 ({})", s.error());
    return {};
  }
  return std::move(*s);
}

void save_saved_summary(const std::optional<fs::path>& file, const SavedSummary& s) {
  if (!file)
    return;
  // The error code only keeps create_directories from throwing. The record in memory is already
  // set by then, so a failed save does not affect the turn.
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  (void)platform::write_state_file(*file, summary_json(s), 0600, kMaxSavedSummaryBytes);
}

} // namespace pebblix::turn
