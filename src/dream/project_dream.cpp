/*
 * Condenses a project's review.md into a permanent block at the top of the file, and gathers such
 * blocks from many projects as context for another prompt. choose_project_candidates hands out the
 * review text it read; the digest of that same text must reach apply_project_dream together with
 * the parsed answer, or the result is refused as a race. Requirements and decisions from an
 * earlier block are merged into the new one, so the block builds up from dream to dream. Both
 * walks over the works root share one helper that resolves links and leaves out reviews outside
 * the root.
 */
#include "dream/project_dream.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "dream/record_reader.hpp"
#include "dream/sanitizer.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"
#include "works/review_log.hpp"
#include "works/works_root.hpp"

namespace pebblix::dream {
namespace {

using platform::trim_ws;

platform::TimePoint mtime_of(const struct stat& st) {
  using namespace std::chrono;
  // The nanosecond part lets reviews written within the same second still sort by time.
  return platform::TimePoint{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
}

std::vector<std::string> neutralized(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items)
    out.push_back(works::neutralize_review_markers(i));
  return out;
}

struct Reviewed {
  fs::path folder;
  fs::path review; // canonical
  platform::TimePoint written;
};

// Folders of the root with a review.md inside the root, newest review first; the error of a
// root that cannot be listed.
std::expected<std::vector<Reviewed>, std::error_code>
reviewed_folders(const fs::path& works_root, const platform::ListDir& list) {
  // Resolved once, because each folder is compared with this canonical form. A root that fails is
  // an error for the caller, while a single bad folder below is only skipped.
  auto root = works::canonical_path(works_root);
  if (!root)
    return std::unexpected(root.error());
  auto listing = list(works_root, platform::EntryKind::Directory);
  if (!listing)
    return std::unexpected(listing.error());
  std::vector<Reviewed> out;
  for (const auto& e : *listing) {
    auto review = review_inside_root(e.path(), *root);
    if (!review)
      continue;
    struct stat st {};
    // Only a regular file is accepted, so a directory or pipe named review.md is not opened for
    // reading.
    if (::stat(review->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    out.push_back({e.path(), *review, mtime_of(st)});
  }
  // Stable, so reviews with equal times keep the order of the listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const Reviewed& a, const Reviewed& b) { return a.written > b.written; });
  return out;
}

// Unreadable, oversized and non-UTF-8 files all look the same to the callers, which skip that
// project.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = platform::read_file_bounded(p, works::kMaxReviewFileBytes);
  if (!text || !platform::is_valid_utf8(*text))
    return std::nullopt;
  return std::move(*text);
}

} // namespace

std::expected<ProjectDreamResult, std::string> parse_project_dream_result(std::string_view text) {
  auto json = platform::parse_json_strict(text);
  if (!json)
    return std::unexpected(json.error());
  auto r = RecordReader::open(*json, "struct ProjectDreamResult");
  if (!r)
    return std::unexpected(r.error());
  auto goal = r->text("project_goal");
  auto reqs = r->texts("accumulated_requirements");
  auto decs = r->texts("key_decisions");
  auto summary = r->text("summary");
  // The first error in schema order is returned; after the loop all four values are present and
  // can be moved out.
  for (const std::string* err :
       {goal ? nullptr : &goal.error(), reqs ? nullptr : &reqs.error(),
        decs ? nullptr : &decs.error(), summary ? nullptr : &summary.error()})
    if (err)
      return std::unexpected(*err);
  return ProjectDreamResult{std::move(*goal), std::move(*reqs), std::move(*decs),
                            std::move(*summary)};
}

// Ends with the opening <review_log> tag, which build_project_dream_prompt closes. The four schema
// keys must stay the same as those parse_project_dream_result reads.
const std::string_view kProjectDreamInstruction =
    "你正在帮整理一个孩子做的项目的累积 review.md. 下面 <review_log> 块是这个项目最近所有轮 agent "
    "自己写的回顾, 含孩子说过的话 + agent 决定.\n"
    "\n"
    "任务: 抽出**项目层长期记忆**:\n"
    "1. project_goal: 一句话项目目标 (eg 横版 shoot-em-up 给妹妹)\n"
    "2. accumulated_requirements: 孩子明确说过 + 历史推出的所有具体要求 (eg 4 个敌人不是 3 个 / 按 "
    "R "
    "重开 / 粉色配色). 一行一条, 不重复, 别笼统.\n"
    "3. key_decisions: Kibo 自己做的设计选择 (eg 用 canvas 不用 DOM / 用 IJKL 因孩子左撇子). "
    "一行一条.\n"
    "4. summary: 1-2 句话给孩子家长可读的项目状态.\n"
    "\n"
    "严格规则:\n"
    "- 不造假事实, 没在 review_log 里出现的别凭空加\n"
    "- 输出严格 JSON, 不要 markdown 代码块, 不要前后说明\n"
    "\n"
    "JSON schema:\n"
    "{\n"
    "  \"project_goal\": \"\",\n"
    "  \"accumulated_requirements\": [\"...\", \"...\"],\n"
    "  \"key_decisions\": [\"...\", \"...\"],\n"
    "  \"summary\": \"\"\n"
    "}\n"
    "\n"
    "<review_log>\n";

std::string build_project_dream_prompt(std::string_view review) {
  return std::string(kProjectDreamInstruction) + works::neutralize_prompt_tags(review) +
         "\n</review_log>";
}

// What is written here is read back at the next dream: apply_project_dream looks up old items by
// the words 关键要求 and 核心决定, so changing those headings would lose them. The marker lines must stay
// first and last, as they frame the block inside the file.
std::string build_permanent_block(const Services& s, std::string_view goal,
                                  const std::vector<std::string>& requirements,
                                  const std::vector<std::string>& decisions,
                                  std::string_view summary) {
  std::vector<std::string> lines;
  lines.emplace_back(works::kPermanentStart);
  lines.push_back("## 项目核心 (auto, dream 整理于 " + platform::markdown_stamp(s.clock.now()) +
                  ")");
  lines.emplace_back();
  lines.emplace_back("### 项目目标");
  lines.emplace_back(trim_ws(goal));
  lines.emplace_back();
  lines.emplace_back("### 关键要求 (累积)");
  // Blank items are dropped here, so the list holds no empty bullets.
  for (const auto& r : requirements)
    if (!trim_ws(r).empty())
      lines.push_back("- " + std::string(trim_ws(r)));
  lines.emplace_back();
  lines.emplace_back("### 核心决定");
  for (const auto& d : decisions)
    if (!trim_ws(d).empty())
      lines.push_back("- " + std::string(trim_ws(d)));
  lines.emplace_back();
  lines.emplace_back("### 当前状态");
  lines.emplace_back(trim_ws(summary));
  lines.emplace_back(works::kPermanentEnd);
  std::string out;
  // Newlines go between lines only; the caller adds the blank line that separates the block from
  // the entries.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i)
      out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<void, std::string> apply_project_dream(const Services& s, const fs::path& review_path,
                                                     const ProjectDreamResult& r,
                                                     const Digest& fingerprint) {
  constexpr std::string_view kRace = "review.md 在 project dream 期间被改过 (race), 跳过 apply";
  // Covers everything from the read to the write, so an entry added under the same lock cannot
  // fall in between and be overwritten.
  std::lock_guard lock(works::review_file_lock());
  auto current = platform::read_file_bounded(review_path, works::kMaxReviewFileBytes);
  if (!current) {
    // It was read when chosen: gone now means it was deleted during the dream.
    if (current.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(std::string(kRace));
    return std::unexpected(platform::io_error_text(current.error()));
  }
  if (!platform::is_valid_utf8(*current))
    return std::unexpected("review.md 不是合法 UTF-8");
  // An entry written since the review was read would be missing from the model's answer, so a
  // different digest ends the apply before any write.
  if (content_digest(*current) != fingerprint)
    return std::unexpected(std::string(kRace));

  // The earlier block is split off first, so it is neither counted as an entry nor kept beside the
  // new one.
  auto split = works::extract_permanent_section(*current);
  auto entries = works::review_entries(split.rest);
  std::string kept;
  // From 6 entries on, only the last 5 stay: of 8, the first 3 go. With 5 or fewer the remaining
  // text is kept whole, including anything that belongs to no entry.
  if (entries.size() >= 6)
    kept = works::join_review_entries(std::vector<std::string>(entries.end() - 5, entries.end()));
  else
    kept = std::string(trim_ws(split.rest));

  std::vector<std::string> old_reqs, old_decs;
  // Without an earlier block both lists stay empty and the merge has only the model's items to
  // work with.
  if (split.block) {
    old_reqs = works::extract_section_items(*split.block, "关键要求");
    old_decs = works::extract_section_items(*split.block, "核心决定");
  }
  // The model's texts must not open, close or fake structure in the file.
  auto reqs = works::merge_unique_items(neutralized(r.accumulated_requirements), old_reqs);
  auto decs = works::merge_unique_items(neutralized(r.key_decisions), old_decs);
  // Sanitised after assembly, so items carried over from the old block pass through it again along
  // with the new ones.
  std::string block = sanitize_memory_text(
      build_permanent_block(s, works::neutralize_review_markers(r.project_goal), reqs, decs,
                            works::neutralize_review_markers(r.summary)));

  std::string text = kept.empty() ? block : block + "\n\n" + kept;
  // Counts the block and the kept entries together, and comes before the backup, so a refusal
  // leaves the folder as it was.
  if (text.size() > kMaxReviewBytes)
    return std::unexpected(
        fmt::format("project dream 结果过大 ({} bytes > {} 上限), 跳过本轮 apply", text.size(),
                    kMaxReviewBytes));
  // The backup is written like the file itself: a sibling renamed into place, no link followed.
  fs::path backup =
      review_path.parent_path() / ("review.md.bak." + platform::file_stamp_utc(s.clock.now()));
  (void)platform::write_file_atomic(backup, *current);
  // Reached whether or not the backup could be written, unlike in apply_dream_result, where a
  // failed backup ends the apply.
  if (auto w = platform::write_state_file(review_path, text, 0644, works::kMaxReviewFileBytes,
                                          platform::AtLink::Replace);
      !w)
    return std::unexpected(
        platform::state_write_error_text(review_path, w.error(), works::kMaxReviewFileBytes));
  return {};
}

// The folder and its review.md are resolved separately, since either may be a link that leads out
// of the root. A folder resolving to the root itself is refused, because its review.md would not
// belong to a project. canonical_root must already be canonical, or the comparisons do not hold.
std::optional<fs::path> review_inside_root(const fs::path& folder, const fs::path& canonical_root) {
  auto dir = works::canonical_path(folder);
  if (!dir || *dir == canonical_root || !works::path_within(*dir, canonical_root))
    return std::nullopt;
  auto review = works::canonical_path(*dir / "review.md");
  if (!review || !works::path_within(*review, canonical_root) || *review == canonical_root)
    return std::nullopt;
  return *review;
}

std::optional<std::string> collect_project_reviews(const fs::path& works_root, size_t max_projects,
                                                   size_t max_bytes,
                                                   const platform::ListDir& list) {
  // A root that cannot be listed counts as having no projects, so the caller gets nullopt and no
  // error.
  auto folders = reviewed_folders(works_root, list).value_or(std::vector<Reviewed>{});
  // Cut before the files are read: a review that is unreadable or has no block still uses up one
  // of the places.
  if (folders.size() > max_projects)
    folders.resize(max_projects);
  std::string out;
  size_t total = 0;
  for (const auto& f : folders) {
    auto text = read_utf8(f.review);
    if (!text)
      continue;
    auto split = works::extract_permanent_section(*text);
    if (!split.block)
      continue;
    std::string joined;
    bool first = true;
    for (const auto& line : works::strip_marker_lines(*split.block)) {
      if (!first)
        joined += '\n';
      joined += line;
      first = false;
    }
    std::string_view body = trim_ws(joined);
    if (body.empty())
      continue;
    // The cut counts characters while the limit below counts bytes: 800 Chinese characters take
    // about 2400 bytes in UTF-8.
    std::string chunk = "### " + project_name(f.folder) + "\n" +
                        std::string(platform::take_scalars(body, 800)) + "\n\n";
    // With a limit of 3000, a chunk of 1800 fits and a following one of 1500 would make 3300, so
    // the walk stops there, even if a later chunk were small enough. The note is not counted, so
    // the result can pass the limit by its length.
    if (total + chunk.size() > max_bytes) {
      out += "[...剩余项目省略]\n";
      break;
    }
    total += chunk.size();
    out += chunk;
  }
  if (trim_ws(out).empty())
    return std::nullopt;
  return out;
}

std::expected<std::vector<ProjectDreamCandidate>, std::error_code>
choose_project_candidates(const fs::path& works_root, size_t max, const platform::ListDir& list) {
  auto folders = reviewed_folders(works_root, list);
  if (!folders)
    return std::unexpected(folders.error());
  std::vector<ProjectDreamCandidate> out;
  for (auto& f : *folders) {
    auto text = read_utf8(f.review);
    if (!text)
      continue;
    // Only entries outside the permanent block count, and 4 are needed. An apply can leave 5
    // behind, so this test alone does not space out the dreams of one project.
    if (works::count_entry_markers(works::extract_permanent_section(*text).rest) < 4)
      continue;
    // Hands over the very text that was read, so prompt and fingerprint can be made from the same
    // bytes.
    out.push_back({f.folder, std::move(*text), f.written});
    // Tested after the push, so max is expected to be at least 1.
    if (out.size() == max)
      break;
  }
  return out;
}

// Only the last path component is used, so a path ending in a slash gives an empty name.
std::string project_name(const fs::path& folder) {
  return platform::lossy_utf8(folder.filename().string());
}

} // namespace pebblix::dream
