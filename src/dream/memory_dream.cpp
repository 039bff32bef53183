/*
 * Builds the prompt for rewriting memory.md, parses the model's JSON answer and puts the rewrite
 * in place. The fingerprint passed to apply_dream_result has to be the content_digest of the
 * memory text that went into the prompt, because it is compared with the file under the
 * memory-file lock. The checks on size, digest and entries come before the first write, and the
 * old text is backed up before it is replaced. The parents' log is a separate append that neither
 * checks nor undoes the rewrite.
 */
#include "dream/memory_dream.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dream/record_reader.hpp"
#include "dream/sanitizer.hpp"
#include "memory/memory_file.hpp"
#include "memory/text_lines.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::dream {
namespace {

constexpr mode_t kDataMode = 0600;

std::string fs_text(const std::error_code& ec) {
  return platform::io_error_text(ec);
}

// Text that is too short gives false, so callers may pass offsets past the end.
bool digits_at(std::string_view s, size_t at, size_t n) {
  if (s.size() < at + n)
    return false;
  return std::all_of(s.begin() + at, s.begin() + at + n,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "- (YYYY-MM-DD HH:MM UTC)": how memory.md writes every fact.
bool is_entry_line(std::string_view line) {
  line = platform::trim_ws_start(line);
  if (!line.starts_with("- ("))
    return false;
  std::string_view s = line.substr(3);
  // Offsets count from just after "- (": dashes at 4 and 7, the space at 10, the colon at 13, and
  // " UTC)" filling 16 to 20, hence the minimum of 21. That size test has to come before the
  // direct indexing. Only the shape is tested, so month 99 passes.
  return digits_at(s, 0, 4) && s.size() >= 21 && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' &&
         digits_at(s, 8, 2) && s[10] == ' ' && digits_at(s, 11, 2) && s[13] == ':' &&
         digits_at(s, 14, 2) && s.substr(16, 5) == " UTC)";
}

bool has_entry_line(std::string_view text) {
  auto lines = memory::split_lines(text);
  return std::any_of(lines.begin(), lines.end(), is_entry_line);
}

// Any letter case and any place in the line count, which matches what the prompt tells the model.
bool is_pinned(std::string_view line) {
  return platform::to_lower_ascii(line).find("[pin]") != std::string::npos;
}

// What a line says, for telling whether a rewrite still holds it: the bullet, the time and the
// marker dropped, normalised as remember's de-duplication does.
std::string fact_key(std::string_view line) {
  std::string_view body = memory::strip_memory_bullet(platform::trim_ws(line));
  // The first ')' in an entry line is the one that closes the time, so brackets inside the fact
  // itself are kept.
  if (is_entry_line(line))
    body = body.substr(body.find(')') + 1);
  std::string text(body);
  // Loops because a line may carry the marker more than once. Lowering only ASCII letters keeps
  // byte offsets the same, so a position found in the lowered copy is valid in text.
  for (size_t at; (at = platform::to_lower_ascii(text).find("[pin]")) != std::string::npos;)
    text.erase(at, 5);
  return memory::normalize_fact_for_dedup(text);
}

// The model is told never to drop a [PIN] line; the program does not rely on it. An old pinned
// line whose fact no line of the rewrite holds (a merge into a longer line does) is put back.
std::string restore_pins(std::string_view old_text, std::string rewrite, size_t& restored) {
  std::vector<std::string> keys;
  for (auto line : memory::split_lines(rewrite))
    keys.push_back(fact_key(line));
  restored = 0;
  for (auto line : memory::split_lines(old_text)) {
    if (!is_pinned(line) || platform::trim_ws(line).empty())
      continue;
    const std::string key = fact_key(line);
    // Containment, not equality: a rewrite key "likes blue and cars" holds the old key "likes
    // blue", so that pin is not put back. An empty key, from a line with nothing but the marker,
    // is found in any key.
    if (std::any_of(keys.begin(), keys.end(),
                    [&](const std::string& k) { return k.find(key) != std::string::npos; }))
      continue;
    // Restored lines go to the end with their original time, wherever they stood before.
    rewrite += '\n';
    rewrite.append(platform::trim_ws_end(line));
    // Adding the key makes a second old pin with the same fact count as held, so it is restored
    // once.
    keys.push_back(key);
    ++restored;
  }
  return rewrite;
}

// Keeps the fresh backup and the newest others up to the cap: with a clock put back, older-
// looking fresh backups must not be the ones deleted.
void cap_backups(const fs::path& dir, const fs::path& fresh) {
  auto backups = memory::list_memory_backups(dir);
  std::erase_if(backups, [&](const memory::MemoryBackup& b) { return b.path == fresh; });
  // The fresh backup is already out of the list, so 9 others may stay: with 12 others, indexes 0
  // to 2 are deleted. Adding on the left instead of subtracting from size() avoids unsigned
  // wraparound when there are fewer than 9. A failed delete is ignored.
  for (size_t i = 0; i + (kBackupsKept - 1) < backups.size(); ++i)
    ::unlink(backups[i].path.c_str());
}

} // namespace

Digest content_digest(std::string_view text) {
  return platform::sha256(text);
}

// Ends with the opening <user_memory> tag, which build_dream_prompt closes. The schema keys must
// match those parse_dream_result reads, and the line format must match is_entry_line, or a good
// answer would be refused. The 150KB asked for stays below kMaxRewriteBytes, which is 180KB.
const std::string_view kDreamInstruction =
    "你正在帮一个 AI 桌面工具「小木」(Pebblix Zuva) 整理它对一个 9-18 岁孩子的长期记忆.\n"
    "\n"
    "下面 <user_memory> 块是它累积的 memory.md (按时间倒叙, 老在前面新在后). 你的任务:\n"
    "\n"
    "1. **抽出身份级事实**: 孩子名字 / 年龄 / 年级 / 家人名字 / 学校 / 长期最爱主题 / 关键身份偏好 "
    "— "
    "这些条目加 `[PIN]` 标记免淘汰.\n"
    "2. **合并去重**: 同一事实换说法重复 (eg \"喜欢蓝色\" + \"我最喜欢蓝色\") → 留最具体的一条.\n"
    "3. **识别长期主题** (v1.3.37 #208 升级): 看 30 天累积模式 + **跨项目模式** "
    "(`<cross_project_context>` 块里). 标准: 至少 3 个项目印证一个倾向, 才算成立 → 写成 [PIN] "
    "(eg \"做了 5 个机甲游戏\" → \"孩子喜欢硬科幻 / 战斗主题 (基于 5 个项目)\"). "
    "单项目模式**不要** "
    "PIN.\n"
    "4. **裁掉单次问题 / 失效偏好**: 一次性提问 (eg \"今天怎么写循环\") 或被新偏好替代的老偏好 "
    "(孩子已从恐龙过期到机甲就裁恐龙) — 删掉.\n"
    "5. **保留时间戳**: 每条以 `- (YYYY-MM-DD HH:MM UTC)` 开头.\n"
    "6. **防陈旧 (v1.3.35 #205)**: 老条目 (>90 天前) 如果**没在最近对话出现**就降级 — 不再写进 "
    "rewritten_memory (除非 [PIN]). 老条目可能是孩子早期阶段的偏好, 时过境迁不该再用. 标准: 看 ts "
    "字段 + 跟 rewritten 后剩下的内容比, 老且无新引用 → 删. [PIN] 永远保留, 不管多老.\n"
    "\n"
    "**严格规则**:\n"
    "- 不要造假事实, 没在原 memory 或 cross_project_context 里出现的别凭空加\n"
    "- [PIN] 标记格式: `- (ts) [PIN] xxx` 或 `- (ts) xxx [PIN]` 都行, 行内任何位置都算\n"
    "- 跨项目 [PIN] 必须**注明项目数** (eg \"...(基于 5 个项目)\") — 没数据支撑就别 PIN\n"
    "- 重写后内容 < 150KB (太长上游会拒)\n"
    "- 失效偏好不要 PIN\n"
    "- 输出**严格 JSON**, 不要 markdown 代码块, 不要前后说明, 不要 ```json\n"
    "\n"
    "JSON schema:\n"
    "{\n"
    "  \"rewritten_memory\": \"完整的新 memory.md 内容字符串\",\n"
    "  \"new_pins\": [\"这次做梦自动 PIN 的条目内容\", ...],\n"
    "  \"removed_count\": 数字,\n"
    "  \"themes\": [\"识别出的长期主题\", ...],\n"
    "  \"dream_log\": \"给孩子家长看的人话总结, 1-3 段\"\n"
    "}\n"
    "\n"
    "<user_memory>\n";

const std::string_view kCrossProjectOpening =
    "\n\n<cross_project_context>\n"
    "这是孩子在不同项目里累积的核心事实 (各项目 review.md 的 permanent 段). "
    "你看跨项目模式时**主要看这块** "
    "— eg 5 个项目都是飞行射击 → \"喜欢硬科幻战斗\"; 3 个项目都让妈妈用 → \"做给妈妈是高频\". "
    "别只看一条就 PIN, 至少 3 个项目印证再 PIN."
    "\n\n";

std::string build_dream_prompt(std::string_view memory, const std::optional<std::string>& context) {
  std::string out(kDreamInstruction);
  // The memory sits between literal tags, where a closing tag inside a fact would end the block
  // early.
  out += works::neutralize_prompt_tags(memory);
  out += "\n</user_memory>";
  // A missing or blank context leaves the whole section out, and the prompt then ends at
  // </user_memory>.
  if (context && !platform::trim_ws(*context).empty()) {
    out += kCrossProjectOpening;
    out += works::neutralize_prompt_tags(*context);
    out += "\n</cross_project_context>";
  }
  return out;
}

std::expected<DreamResult, std::string> parse_dream_result(std::string_view text) {
  auto json = platform::parse_json_strict(text);
  if (!json)
    return std::unexpected(json.error());
  auto r = RecordReader::open(*json, "struct DreamResult");
  if (!r)
    return std::unexpected(r.error());
  DreamResult d;
  auto mem = r->text("rewritten_memory");
  auto pins = r->texts("new_pins");
  auto removed = r->u32("removed_count", 0);
  auto themes = r->texts("themes");
  auto log = r->text("dream_log");
  // Each good field contributes a null and each bad one a pointer to its error, so the first error
  // in schema order is returned. Past this loop all five hold values, which the dereferences below
  // need.
  for (const std::string* err : {mem ? nullptr : &mem.error(), pins ? nullptr : &pins.error(),
                                 removed ? nullptr : &removed.error(),
                                 themes ? nullptr : &themes.error(), log ? nullptr : &log.error()})
    if (err)
      return std::unexpected(*err);
  d.rewritten_memory = std::move(*mem);
  d.new_pins = std::move(*pins);
  d.removed_count = *removed;
  d.themes = std::move(*themes);
  d.dream_log = std::move(*log);
  return d;
}

std::expected<void, std::string> apply_dream_result(const Services& s, const DreamResult& r,
                                                    const fs::path& memory_path,
                                                    const Digest& fingerprint) {
  // The size limit applies to the trimmed text, and both refusals here happen before the lock is
  // taken.
  std::string_view rewrite = platform::trim_ws(r.rewritten_memory);
  if (rewrite.empty())
    return std::unexpected("做梦结果空, 跳过");
  if (rewrite.size() > kMaxRewriteBytes)
    return std::unexpected(
        fmt::format("做梦结果过大 ({} bytes > {} 上限)", rewrite.size(), kMaxRewriteBytes));

  // Held until return, so that code taking the same lock cannot add a fact between the read and
  // the write.
  std::lock_guard lock(memory::memory_file_lock());
  constexpr std::string_view kRace = "memory.md 在做梦期间被改过 (race), 跳过本次 apply 防数据丢失";
  auto current = platform::read_file_bounded(memory_path, memory::kMaxMemoryFileBytes);
  if (!current) {
    // The run read it before asking: gone now means a parent deleted it during the dream.
    if (current.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(std::string(kRace));
    return std::unexpected(fs_text(current.error()));
  }
  if (!platform::is_valid_utf8(*current))
    return std::unexpected("memory.md 不是合法 UTF-8");
  // A fact added since the prompt was built is not in the rewrite and would be lost by replacing
  // the file.
  if (content_digest(*current) != fingerprint)
    return std::unexpected(std::string(kRace));

  // Sanitising comes first so that the entry check and the pin search judge the text as it will be
  // stored. Lines put back afterwards come from the old file and are not sanitised again.
  std::string clean = sanitize_memory_text(rewrite);
  // A placeholder or chat answer would replace every fact; one kept entry line is enough. How
  // many an honest dream drops is not bounded: stale and merged facts may be most of a lightly
  // used memory, and the backup below is the way back.
  if (has_entry_line(*current) && !has_entry_line(clean))
    return std::unexpected("做梦结果里没有记忆条目, 跳过");
  size_t restored = 0;
  clean = restore_pins(*current, std::move(clean), restored);
  if (restored > 0)
    platform::logf("⚠️ dream: 做梦结果丢了 {} 条 [PIN], 已放回", restored);

  const fs::path dir = memory_path.parent_path();
  // Must succeed before the write: a failure here returns with memory.md untouched.
  auto backup = memory::write_memory_backup(dir, s.clock.now(), *current);
  if (!backup)
    return std::unexpected(fs_text(backup.error()));
  if (auto w =
          platform::write_state_file(memory_path, clean, kDataMode, memory::kMaxMemoryFileBytes);
      !w)
    return std::unexpected(
        platform::state_write_error_text(memory_path, w.error(), memory::kMaxMemoryFileBytes));
  // Trimming waits for the write to succeed, so a failed apply deletes no older backup.
  cap_backups(dir, *backup);
  return {};
}

std::string dream_log_entry(const Services& s, const DreamResult& r) {
  std::string themes = "无新主题";
  if (!r.themes.empty())
    themes = fmt::format("{}", fmt::join(r.themes, " / "));
  std::string pins;
  if (r.new_pins.empty()) {
    pins = "无新 PIN";
  } else {
    // At most five pins are listed, and the entry does not say how many more there were.
    for (size_t i = 0; i < r.new_pins.size() && i < 5; ++i) {
      if (i)
        pins += '\n';
      pins += "  - ";
      pins += platform::trim_ws(r.new_pins[i]);
    }
  }
  // The removal count, themes and pins are the model's own statements; they are not compared with
  // the file, and pins put back by restore_pins do not show.
  return "## " + platform::markdown_stamp(s.clock.now()) +
         " 做梦\n- 裁掉条数: " + std::to_string(r.removed_count) + "\n- 长期主题: " + themes +
         "\n- 新 [PIN]:\n" + pins + "\n- 笔记:\n" + std::string(platform::trim_ws(r.dream_log)) +
         "\n\n---\n\n";
}

std::expected<void, std::string> append_dream_log(const Services& s, const DreamResult& r) {
  auto dir = s.data_dir();
  if (!dir)
    return std::unexpected(data_dir_error_text(dir.error(), "找不到 home"));
  const fs::path log = *dir / "dream_log.md";
  if (auto a = platform::append_file(log, dream_log_entry(s, r), kDataMode, kMaxDreamLogBytes); !a)
    return std::unexpected(platform::state_write_error_text(log, a.error(), kMaxDreamLogBytes));
  return {};
}

} // namespace pebblix::dream
