/*
 * Searches the child's stores for a word, keeps the hits in a file for a later turn and renders
 * them as a prompt block. recall_search collects the entries, save_pending_recall writes them
 * without the vault's, load_pending_recall takes the file away and searches the vault again, and
 * render_recall_result turns entries into text. The store names in the types list and in each
 * entry's source tie these steps together, so a renamed source has to change in all of them.
 */
#include "memory/recall.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "memory/memory_file.hpp"
#include "memory/text_lines.hpp"
#include "memory/todos.hpp"
#include "memory/vault.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"
#include "works/review_log.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxEntries = 20;
constexpr size_t kMaxReviewEntries = 40;
constexpr size_t kClipChars = 200;
constexpr const char* kSecure = "secure";

// An empty list selects every store, the vault included.
bool selected(const std::vector<std::string>& types, std::string_view name) {
  return types.empty() || std::find(types.begin(), types.end(), name) != types.end();
}

// The cap is compared with the size of out, not with the hits of this call, so calls filling the
// same vector share it: with 38 entries and a cap of 40, three matching lines add two.
void add_hits(std::vector<RecallEntry>& out, std::string_view text, std::string_view needle,
              const std::string& source, size_t cap = SIZE_MAX) {
  for (auto line : matching_lines(text, needle)) {
    if (out.size() >= cap)
      return;
    out.push_back({source, clip_recall_line(line)});
  }
}

// Missing, too large and not UTF-8 all give none, and the callers skip that store without an
// error.
std::optional<std::string> read_utf8(const fs::path& p, size_t limit) {
  auto t = platform::read_file_bounded(p, limit);
  if (!t || !platform::is_valid_utf8(*t))
    return std::nullopt;
  return std::move(*t);
}

std::string name_of(const fs::path& p) {
  return platform::lossy_utf8(p.filename().string());
}

// Used by the search and again when a saved recall is loaded. A vault that cannot be decrypted
// gives no hits, so the other stores' results still come through.
std::vector<RecallEntry> vault_hits(platform::CredentialStore& creds, std::string_view needle,
                                    const platform::Paths& at) {
  std::vector<RecallEntry> out;
  if (auto plain = decrypt_vault(creds, at); plain && *plain)
    add_hits(out, **plain, needle, kSecure);
  return out;
}

// One malformed entry refuses the whole file, and load_pending_recall then moves it aside. The
// types field may be absent; the list stays empty, which selected() reads as every store.
std::expected<PendingRecall, std::string> parse_pending(const std::string& text) {
  auto parsed = platform::parse_json_bounded(text);
  if (!parsed)
    return std::unexpected("invalid JSON");
  const Json& j = *parsed;
  if (!j.is_object())
    return std::unexpected("expected an object");
  auto needle = j.find("needle");
  auto entries = j.find("entries");
  if (needle == j.end() || !needle->is_string())
    return std::unexpected("missing field `needle`");
  if (entries == j.end() || !entries->is_array())
    return std::unexpected("missing field `entries`");
  PendingRecall r;
  r.needle = needle->get<std::string>();
  if (auto types = j.find("types"); types != j.end()) {
    if (!types->is_array())
      return std::unexpected("invalid field `types`");
    for (const auto& t : *types) {
      if (!t.is_string())
        return std::unexpected("invalid field `types`");
      r.types.push_back(t.get<std::string>());
    }
  }
  for (const auto& e : *entries) {
    if (!e.is_object())
      return std::unexpected("invalid entry");
    auto s = e.find("source");
    auto l = e.find("line");
    if (s == e.end() || !s->is_string() || l == e.end() || !l->is_string())
      return std::unexpected("invalid entry");
    r.entries.push_back({s->get<std::string>(), l->get<std::string>()});
  }
  return r;
}

} // namespace

// Matches the needle anywhere in a line, ignoring case. The results are views into text, which
// must outlive them. An empty needle would match every line that is not blank.
std::vector<std::string_view> matching_lines(std::string_view text, std::string_view needle) {
  std::string n = platform::to_lower_full(needle);
  std::vector<std::string_view> out;
  for (auto line : split_lines(text)) {
    if (platform::trim_ws(line).empty())
      continue;
    if (platform::to_lower_full(line).find(n) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

std::string clip_recall_line(std::string_view line) {
  auto t = platform::trim_ws(line);
  // Counted in Unicode scalars, not bytes, so the cut never splits a character; a clipped line has
  // 200 of them plus the ellipsis.
  if (platform::scalar_count(t) > kClipChars)
    return std::string(platform::take_scalars(t, kClipChars)) + "…";
  return std::string(t);
}

std::vector<RecallEntry> recall_search(platform::CredentialStore& creds, std::string_view needle,
                                       const std::vector<std::string>& types,
                                       const std::optional<fs::path>& works_root,
                                       const std::optional<fs::path>& project,
                                       const platform::Paths& at) {
  std::vector<RecallEntry> out;
  auto n = platform::trim_ws(needle);
  // A single character would match far too many lines, so the search ends with no hits.
  if (platform::scalar_count(n) < 2)
    return out;
  // The order of the stores matters: the cut at the end drops from the back, so memory comes
  // before the vault, then the to-dos, then the reviews.
  if (selected(types, "memory"))
    if (auto path = memory_path(at))
      if (auto text = read_nonempty_text(*path))
        add_hits(out, *text, n, "memory");
  if (selected(types, kSecure)) {
    auto hits = vault_hits(creds, n, at);
    out.insert(out.end(), hits.begin(), hits.end());
  }
  if (selected(types, "todos")) {
    if (auto path = todos_path(at))
      if (auto text = read_utf8(*path, kMaxTodosFileBytes))
        add_hits(out, *text, n, "todos:global");
    if (project)
      if (auto text = read_utf8(*project / "todos.md", kMaxTodosFileBytes))
        add_hits(out, *text, n, "todos:" + name_of(*project));
  }
  if (selected(types, "review") && works_root) {
    // Collected apart from out, so that hits from the other stores do not use up the review cap.
    std::vector<RecallEntry> review;
    for (const auto& entry :
         platform::list_dir_or_empty(*works_root, platform::EntryKind::Directory)) {
      // Once the cap is reached no further project folder is opened.
      if (review.size() >= kMaxReviewEntries)
        break;
      if (auto text = read_utf8(entry.path() / "review.md", works::kMaxReviewFileBytes))
        add_hits(review, *text, n, "review:" + name_of(entry.path()), kMaxReviewEntries);
    }
    out.insert(out.end(), review.begin(), review.end());
  }
  // With 12 memory hits, 5 from the vault and 6 from reviews there are 23, and the last three
  // review hits are dropped.
  if (out.size() > kMaxEntries)
    out.resize(kMaxEntries);
  return out;
}

std::string render_recall_result(std::string_view raw_needle,
                                 const std::vector<RecallEntry>& entries) {
  // The needle comes from the agent's directive, the hits from every store: outside text all.
  const std::string needle = works::prompt_attribute_text(raw_needle);
  if (entries.empty())
    return fmt::format(
        "\n\n<recall_result needle=\"{0}\">\n上次孩子问起的「{0}」: "
        "跨所有记忆都没找到含这个词的行.\n"
        "直接告诉孩子「我翻了我所有记的本子, 没看到关于 X 的记录, 你给我提醒一下?」别瞎编.\n"
        "</recall_result>",
        needle);
  // Sources can hold a folder's name, which may contain a line break; folding it keeps each hit on
  // one line.
  std::string hits;
  for (const auto& e : entries)
    hits += "[" + fold_line_breaks(e.source) + "] " + e.line + "\n";
  // Searched once as the block will hold them: two hits can spell a tag across their break.
  hits = works::neutralize_prompt_tags(hits);
  return fmt::format(
      "\n\n<recall_result needle=\"{0}\">\n上次孩子问起的「{0}」, 我从所有记忆里翻出的命中 (≤20 "
      "条):\n{1}\n如果孩子接着问相关的事, 优先用这块的内容回答, 标明出处 (eg \"我记得你在 X "
      "项目时说过...\"). 跟当前 system block 里其他记忆冲突时, 提一下两边都有就行, 别擅自取舍.\n"
      "</recall_result>",
      needle, hits);
}

std::expected<fs::path, std::string> pending_recall_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "pending_recall.json", {"找不到 home", ""});
}

std::expected<void, std::string> save_pending_recall(std::string_view needle,
                                                     const std::vector<std::string>& types,
                                                     const std::vector<RecallEntry>& entries,
                                                     const platform::Paths& at) {
  auto path = pending_recall_path(at);
  if (!path)
    return std::unexpected(path.error());
  Json j = Json::object();
  j["needle"] = std::string(needle);
  j["entries"] = Json::array();
  // Vault lines are left out so that their plain text never reaches this file. The types are saved
  // below, and from them the load knows whether to search the vault again.
  for (const auto& e : entries)
    if (e.source != kSecure)
      j["entries"].push_back(Json{{"source", e.source}, {"line", e.line}});
  j["types"] = types;
  // The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw. Mode
  // 0600 leaves the file to its owner alone.
  if (auto w =
          platform::write_state_file(*path, j.dump(2, ' ', false, Json::error_handler_t::replace),
                                     0600, kMaxPendingRecallBytes);
      !w)
    return std::unexpected(
        platform::state_write_error_text(*path, w.error(), kMaxPendingRecallBytes));
  return {};
}

// Gives a saved recall at most once as long as the file can be removed. A file that is missing,
// unreadable or nested too deeply gives none and is not touched.
std::optional<PendingRecall> load_pending_recall(platform::CredentialStore& creds,
                                                 const platform::Paths& at) {
  auto path = pending_recall_path(at);
  if (!path)
    return std::nullopt;
  auto text = read_utf8(*path, kMaxPendingRecallBytes);
  if (!text)
    return std::nullopt;
  if (!platform::json_depth_within(*text)) { // past a bound: left as it is, like an unreadable one
    platform::logf("⚠️ {} {}, 没有读, 文件原样保留", path->string(),
                   platform::json_too_deep_text());
    return std::nullopt;
  }
  auto parsed = parse_pending(*text);
  std::error_code ec;
  if (!parsed) {
    platform::log_line("→ recall: pending_recall.json 解析失败 (" + parsed.error() +
                       "), 移到 .bad 自愈");
    fs::path bad = *path;
    bad.replace_extension("json.bad");
    // Moved out of the way so the next load does not fail on it again; if the rename fails, the
    // file is deleted for the same reason.
    fs::rename(*path, bad, ec);
    if (ec)
      fs::remove(*path, ec);
    return std::nullopt;
  }
  // Removed before the result is used, so the same hits do not appear again in the next turn. A
  // failed removal is ignored.
  fs::remove(*path, ec);
  PendingRecall r = std::move(*parsed);
  // Vault hits go only into this turn's prompt, found again now rather than kept on disk.
  if (selected(r.types, kSecure)) {
    // The file holds the needle as it was passed to the save, so it is trimmed here as
    // recall_search does.
    auto hits = vault_hits(creds, platform::trim_ws(r.needle), at);
    auto pos = std::find_if(r.entries.begin(), r.entries.end(),
                            [](const RecallEntry& e) { return e.source != "memory"; });
    r.entries.insert(pos, hits.begin(), hits.end());
    // The new vault hits can push the list past the limit again, so it is cut once more from the
    // end.
    if (r.entries.size() > kMaxEntries)
      r.entries.resize(kMaxEntries);
  }
  return r;
}

} // namespace pebblix::memory
