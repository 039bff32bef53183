#pragma once
// The texts that tell the assistant which works the child has made and what each project has
// asked for so far.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// The tags that frame the blocks of the prompts the program builds: the agent's, the direct
// turn's and the dreams'.
inline constexpr std::array<std::string_view, 10> kPromptBlockTags = {
    "user_memory",   "user_secure",   "recent_works", "project_reviews",       "project",
    "pending_todos", "recall_result", "truncated",    "cross_project_context", "review_log"};

// Angle brackets of other scripts and symbol sets that a model reads as "<" and ">", besides
// those the confusables data already reads so (‹ ❮) and those that decompose to one of these
// (〈 ＜ ﹤ ︿): each pair opening, closing.
inline constexpr std::array<std::pair<char32_t, char32_t>, 17> kAngleBracketPairs = {{
    {U'\u00AB', U'\u00BB'}, // « »
    {U'\u2039', U'\u203A'}, // ‹ ›
    {U'\u226A', U'\u226B'}, // ≪ ≫
    {U'\u22D8', U'\u22D9'}, // ⋘ ⋙
    {U'\u276C', U'\u276D'}, // ❬ ❭
    {U'\u276E', U'\u276F'}, // ❮ ❯
    {U'\u2770', U'\u2771'}, // ❰ ❱
    {U'\u27E8', U'\u27E9'}, // ⟨ ⟩
    {U'\u27EA', U'\u27EB'}, // ⟪ ⟫
    {U'\u2991', U'\u2992'}, // ⦑ ⦒
    {U'\u2993', U'\u2994'}, // ⦓ ⦔
    {U'\u2995', U'\u2996'}, // ⦕ ⦖
    {U'\u29FC', U'\u29FD'}, // ⧼ ⧽
    {U'\u3008', U'\u3009'}, // 〈 〉
    {U'\u300A', U'\u300B'}, // 《 》
    {U'\uFE64', U'\uFE65'}, // ﹤ ﹥
    {U'\uFF1C', U'\uFF1E'}, // ＜ ＞
}};

// Where a text spells an opening or closing tag of kPromptBlockTags as a model reads it: in the
// text decomposed (NFKD) and case-folded, each character reduced to its confusable skeleton
// (Unicode TR 39), or its capital's, letters whose names say which Latin letter they are (small
// capitals, enclosed letters) read as that letter, with HTML references (every named one of
// HTML, or numeric, in any case), backslash escapes and percent-encodings decoded up to three
// times over, invisible tag characters read as the ASCII they shadow, and angle brackets of other
// scripts as "<" and ">"; a letter of the scripts the interface's languages write is never a
// bracket. Marks, invisible characters, U+FFFD, noncharacters, private-use and unassigned code
// points are passed over anywhere in a tag, white space (the braille blank among it) and short
// markup comments too; between the parts of a name ("user" and "memory") anything but a letter or
// digit may stand, or nothing. A name ends where no letter or digit follows. Linear in the text,
// with a constant that does not depend on its characters. Texts up to 4 GiB.
struct PromptTagMatch {
  size_t begin = 0, end = 0; // the bytes of the tag's bracket in the text, as written
  std::string_view name;     // one of kPromptBlockTags
  bool closing = false;
};
std::vector<PromptTagMatch> find_prompt_tags(std::string_view text);
// Outside text as it goes into a block (memory, reviews, to-dos, recall hits, vault lines, work
// names): the bracket of every tag find_prompt_tags finds becomes "⁅", so the text can neither
// end its block nor open another. The text is otherwise kept byte for byte. Neutralise what
// enters the prompt as it will stand there: a text cut short at its end, or two texts joined,
// can spell a tag that neither did; an end of a neutralised text spells none.
std::string neutralize_prompt_tags(std::string_view text);
// The longest end of `text` that, neutralised, holds at most `max_bytes` bytes (one search):
// where it begins in the text, and the end neutralised. It begins on a character boundary.
struct NeutralTail {
  size_t from = 0;
  std::string text;
};
NeutralTail neutralized_tail(std::string_view text, size_t max_bytes);
// The same for a block's attribute value, and each '"' as "'", so the value cannot end early and
// add attributes of its own.
std::string prompt_attribute_text(std::string_view text);

struct RecentWorkEntry {
  fs::path path;
  fs::file_time_type mtime;
  std::string name;
};

struct ProjectReviewEntry {
  fs::path path;
  std::string text;
  fs::file_time_type mtime;
  bool is_current = false;
};

// The newest `limit` work folders with their age, or empty text when there are none.
std::string recent_works_block(const fs::path& works_root, size_t limit,
                               const platform::Clock& clock = platform::system_clock());
// A folder entry of the root that holds index.html.
std::optional<RecentWorkEntry> work_dir_with_index(const fs::directory_entry& entry);
// The review.md of the current project (up to 4,000 characters) and of the most recently
// reviewed others (1,500 each), three at most; empty text when there is none.
std::string project_reviews_block(const fs::path& works_root,
                                  const std::optional<std::string>& current_project_dir);

// The pieces of both blocks, for the works index that keeps what they read between turns: what
// one entry of the root gives (read afresh), and the text from all the entries, in directory
// order. The index gives the same bytes as the walks above.
// `works` in directory order; only the newest `limit` of them are shown.
std::optional<RecentWorkEntry> recent_work_entry(const fs::directory_entry& entry,
                                                 const fs::path& root_canon);
std::string render_recent_works(std::vector<RecentWorkEntry> works, size_t limit,
                                const platform::Clock& clock);
struct ReviewCandidate {
  fs::path dir;
  fs::file_time_type mtime; // of its review.md
  bool current = false;
};
// A folder of the root with a review.md; `root_fd` is the root opened.
std::optional<ReviewCandidate> review_candidate(const fs::directory_entry& entry, int root_fd,
                                                const fs::path& root_canon,
                                                const std::optional<fs::path>& current_canon);
std::optional<fs::path> current_project_canonical(const std::optional<std::string>& dir);
// `next_candidate` gives the candidates in the order they are looked at (the current project's
// first, then newest first, directory order between equal times) and none after the last; only
// as many are asked for as the block needs.
std::string
render_project_reviews(const fs::path& root_canon,
                       const std::optional<std::string>& current_project_dir,
                       const std::optional<fs::path>& current_canon,
                       const std::function<std::optional<ReviewCandidate>()>& next_candidate);
// A file's modification time as the file clock gives it.
fs::file_time_type file_time_of(const struct stat& st);

// "20240315_space-game" -> "space game".
std::string work_display_name(std::string_view folder_name);
// Trimmed, cut to 32 characters with "…".
std::string short_title(std::string_view s);
// The age text of the recent-works list.
std::string age_text(std::chrono::seconds since_write);
// A file time as a system time.
platform::TimePoint to_system_time(fs::file_time_type t);

} // namespace pebblix::works
