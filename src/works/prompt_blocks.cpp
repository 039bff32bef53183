/*
 * Turns the folders of the works root into two prompt blocks: a dated list of recent works, and
 * the review texts of at most three projects. Each block is made in two steps, one gathering
 * entries from the root and one rendering them, so the rendering can also be fed from entries
 * gathered elsewhere. Gathering opens no review; the renderer does that as it pulls candidates,
 * and stops pulling once it has enough. Names and reviews from disk are neutralised just before
 * they are framed, and the frame's own tags are added outside that step. A root that does not
 * resolve gives empty text.
 */
#include "works/prompt_blocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}
// A work's name as it enters a block: on one line, each run of line breaks a space, so a
// folder name cannot add lines of its own to the block.
std::string name_on_one_line(std::string_view name) {
  // Breaks at the start or end of the name become a space too; callers that want none there must
  // trim.
  std::string out;
  out.reserve(name.size());
  bool in_break = false;
  size_t i = 0;
  while (i < name.size()) {
    const size_t at = i;
    // next_scalar moves i past the character, so the bytes from at to i are copied as they stand,
    // not encoded again.
    const bool brk = is_line_break(platform::next_scalar(name, i));
    if (!brk)
      out.append(name, at, i - at);
    else if (!in_break)
      out += ' ';
    in_break = brk;
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_sep(char c) {
  return c == ' ' || c == '-' || c == '_' || c == '\t';
}
// Both characters must already be known to be digits and to lie inside s; nothing is checked here.
int two(std::string_view s, size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Length of the leading date stamp, 0 when there is none.
size_t date_stamp_length(std::string_view n) {
  // "20240315_142530_space-game": 8 digits, a separator (9), up to six digits of time (15), a
  // separator (16), so "space-game" is left. A month of 13 or a day of 32 means the digits are
  // part of the name, and they stay.
  if (n.size() >= 8 && std::all_of(n.begin(), n.begin() + 8, is_digit)) {
    int month = two(n, 4), day = two(n, 6);
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      size_t i = 8;
      while (i < n.size() && is_sep(n[i]))
        ++i;
      for (size_t k = 0; k < 6 && i < n.size() && is_digit(n[i]); ++k)
        ++i;
      while (i < n.size() && is_sep(n[i]))
        ++i;
      return i;
    }
  }
  // "2024-03-15-1200_game": after the ten characters of the date every digit, "-" and "_" is
  // skipped, which leaves "game". A space ends the stamp here, and work_display_name trims it.
  if (n.size() >= 10 && is_digit(n[0]) && is_digit(n[1]) && is_digit(n[2]) && is_digit(n[3]) &&
      n[4] == '-' && is_digit(n[5]) && is_digit(n[6]) && n[7] == '-' && is_digit(n[8]) &&
      is_digit(n[9])) {
    size_t i = 10;
    while (i < n.size() && (is_digit(n[i]) || n[i] == '-' || n[i] == '_'))
      ++i;
    return i;
  }
  return 0;
}

// A file whose time cannot be read counts as just changed, so its entry is kept and sorts as new.
fs::file_time_type mtime_or_now(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::clock::now() : t;
}

// filename() of "/a/game/" is empty, so trailing slashes go first and "game" is found. "/" itself
// is kept and gives an empty name.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return fs::path(p).filename().string();
}

// Enough for the longest excerpt shown (4,000 characters) after a run of leading blanks.
constexpr size_t kReviewReadBytes = 1u << 20;

// The time is taken from the same open descriptor as the text, so the two belong together even if
// the path is replaced in between.
struct Review {
  std::string text;
  fs::file_time_type mtime;
};

// A folder's review.md, read only when the file opened lies within the root: a folder or a file
// linked out of it, a FIFO or a device read as none. The start of a larger file is enough.
std::optional<Review> read_review(const fs::path& review, const fs::path& root_canon) {
  auto fd = platform::open_regular_within(review, root_canon);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0)
    return std::nullopt;
  // The size at opening, capped at kReviewReadBytes, fixes the buffer: what is appended to the
  // file later is not read.
  std::string text(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kReviewReadBytes), '\0');
  size_t got = 0;
  // One read may return less than was asked for, so it repeats until the buffer is full. An end of
  // file before that means the file shrank, and the text is cut to what came.
  while (got < text.size()) {
    ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // A text that stops short of the file's size may end inside a multi-byte character. The partial
  // one is dropped, as the renderer would otherwise refuse the whole review as invalid UTF-8.
  if (static_cast<uint64_t>(st.st_size) > got)
    text.resize(platform::cut_at_boundary(text, got).size());
  return Review{std::move(text), file_time_of(st)};
}

// Takes the place of the review when the current project has an index.html but no usable
// review.md. It tells the assistant to edit that folder and not start a new project.
constexpr std::string_view kNoReviewNote =
    "(这是孩子现在右边 iframe 正开着的作品, 还没有改动记录 / review —— 可能是刚用秒出模板生成的. "
    "如果孩子这轮说的是改动 (eg \"加个上下滑动\" / \"换个颜色\" / \"再大一点\" "
    "这类没提项目名的话), "
    "就直接改**这个目录**里的 index.html, 别新建项目.)";

} // namespace

std::string prompt_attribute_text(std::string_view text) {
  std::string out = neutralize_prompt_tags(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

// The file clock's epoch need not be the system clock's, so the stat time is converted. Only then
// can it be compared with the times std::filesystem returns.
fs::file_time_type file_time_of(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

platform::TimePoint to_system_time(fs::file_time_type t) {
  return std::chrono::time_point_cast<platform::TimePoint::duration>(
      std::chrono::file_clock::to_sys(t));
}

// Divisions round down: 7199 seconds is 1 hour and 172799 seconds is 1 day. Anything under an hour
// has one common text, and a time in the future gives "?".
std::string age_text(std::chrono::seconds since) {
  auto s = since.count();
  if (s < 0)
    return "?";
  if (s < 3600)
    return "刚刚";
  if (s < 86400)
    return std::to_string(s / 3600) + " 小时前";
  return std::to_string(s / 86400) + " 天前";
}

// A folder named by its stamp alone, such as "20240315", would leave nothing to show, so the full
// name is returned unchanged.
std::string work_display_name(std::string_view name) {
  std::string rest(name.substr(date_stamp_length(name)));
  std::replace(rest.begin(), rest.end(), '-', ' ');
  std::replace(rest.begin(), rest.end(), '_', ' ');
  std::string_view t = platform::trim_ws(rest);
  if (!t.empty())
    return std::string(t);
  return std::string(name);
}

// Counted in characters, not bytes, so Chinese text is not cut inside a character. A cut title is
// 33 characters long with its "…".
std::string short_title(std::string_view s) {
  std::string_view t = platform::trim_ws(s);
  if (platform::scalar_count(t) > 32)
    return std::string(platform::take_scalars(t, 32)) + "…";
  return std::string(t);
}

// The folder may be a link, which is_directory follows; index.html is not followed, so a link of
// that name is enough. The time returned is the folder's own, not that of index.html.
std::optional<RecentWorkEntry> work_dir_with_index(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec) || ec)
    return std::nullopt;
  if (!fs::exists(fs::symlink_status(entry.path() / "index.html", ec)) || ec)
    return std::nullopt;
  auto t = entry.last_write_time(ec);
  if (ec)
    return std::nullopt;
  return RecentWorkEntry{entry.path(), t, platform::lossy_utf8(entry.path().filename().string())};
}

std::optional<RecentWorkEntry> recent_work_entry(const fs::directory_entry& entry,
                                                 const fs::path& root_canon) {
  // A folder linked out of the root is no work of the child's. Only a link can lead out: a
  // plain entry of the root lies in it, so the many plain folders are not resolved one by one.
  std::error_code ec;
  const bool link = entry.is_symlink(ec);
  if (ec)
    return std::nullopt;
  if (link) {
    // A link that does not resolve is dropped like one that leads outside.
    auto real = canonical_path(entry.path());
    if (!real || !path_within(*real, root_canon))
      return std::nullopt;
  }
  return work_dir_with_index(entry);
}

std::string render_recent_works(std::vector<RecentWorkEntry> works, size_t limit,
                                const platform::Clock& clock) {
  if (works.empty())
    return {};
  // A stable sort keeps directory order between equal times, so the same entries give the same
  // text.
  std::stable_sort(works.begin(), works.end(),
                   [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
  // Read once, so all ages in the list are measured from the same moment.
  const auto now = clock.now();
  std::string lines;
  for (size_t i = 0; i < works.size() && i < limit; ++i) {
    auto since =
        std::chrono::duration_cast<std::chrono::seconds>(now - to_system_time(works[i].mtime));
    lines +=
        "- " + age_text(since) + ": " + name_on_one_line(work_display_name(works[i].name)) + "\n";
  }
  // Searched once as the block will hold them: two names can spell a tag across their lines.
  std::string out = "\n\n<recent_works>\n孩子最近做过的小作品 (子目录名 — 按时间倒序):\n" +
                    neutralize_prompt_tags(lines);
  // Added after neutralising: recent_works is itself one of the neutralised tags, so a search over
  // the finished block would break its frame.
  out +=
      "孩子说\"上次那个\" / \"继续 X\" / \"像上次那样\" 时, 在这里找最匹配的项目名再决定改/复用.\n"
      "</recent_works>";
  return out;
}

std::string recent_works_block(const fs::path& works_root, size_t limit,
                               const platform::Clock& clock) {
  auto root_canon = canonical_path(works_root);
  if (!root_canon)
    return {};
  std::vector<RecentWorkEntry> works;
  // All entries are gathered before the limit applies, since the newest are known only after
  // sorting.
  for (const auto& entry : platform::list_dir_or_empty(works_root))
    if (auto w = recent_work_entry(entry, *root_canon))
      works.push_back(std::move(*w));
  return render_recent_works(std::move(works), limit, clock);
}

std::optional<ReviewCandidate> review_candidate(const fs::directory_entry& entry, int root_fd,
                                                const fs::path& root_canon,
                                                const std::optional<fs::path>& current_canon) {
  std::error_code e2;
  if (!entry.is_directory(e2) || e2)
    return std::nullopt;
  const std::string name = entry.path().filename().string();
  struct stat st {};
  // Flag 0 follows a link, but only the type and time are used here. Whether the file lies within
  // the root is checked when read_review opens it.
  if (::fstatat(root_fd, (name + "/review.md").c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // Stays false when there is no current project or it does not resolve. A linked folder is
  // compared by its target, so several candidates can be current at once.
  bool current = false;
  if (current_canon) {
    // A folder that is no link resolves to its own name in the canonical root.
    std::error_code e3;
    if (!entry.is_symlink(e3) && !e3)
      current = root_canon / name == *current_canon;
    else if (auto c = canonical_path(entry.path()))
      current = *c == *current_canon;
  }
  return ReviewCandidate{entry.path(), file_time_of(st), current};
}

std::optional<fs::path> current_project_canonical(const std::optional<std::string>& dir) {
  if (dir)
    if (auto c = canonical_path(*dir))
      return *c;
  return std::nullopt;
}

std::string project_reviews_block(const fs::path& works_root,
                                  const std::optional<std::string>& current_project_dir) {
  std::error_code ec;
  fs::directory_iterator it(works_root, ec);
  auto root_canon = canonical_path(works_root);
  if (ec || !root_canon)
    return {};
  const std::optional<fs::path> current_canon = current_project_canonical(current_project_dir);
  // Kept open for the whole walk, so each review.md is looked up relative to it and not by the
  // full path.
  platform::UniqueFd root_fd(::open(works_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd)
    return {};

  // At most three reviews are shown, so every folder's review.md is only looked at for its time,
  // and read newest first until three are taken: the current project's first.
  std::vector<ReviewCandidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    if (auto c = review_candidate(*it, root_fd.get(), *root_canon, current_canon))
      candidates.push_back(std::move(*c));
  }
  // render_project_reviews relies on this order: it takes the current candidates as one run at the
  // front.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.current != b.current)
      return a.current;
    return a.mtime > b.mtime;
  });
  // The lambda advances this iterator by reference, so candidates must stay unchanged until the
  // renderer returns.
  auto next = candidates.begin();
  return render_project_reviews(*root_canon, current_project_dir, current_canon,
                                [&]() -> std::optional<ReviewCandidate> {
                                  if (next == candidates.end())
                                    return std::nullopt;
                                  return *next++;
                                });
}

std::string
render_project_reviews(const fs::path& root_canon,
                       const std::optional<std::string>& current_project_dir,
                       const std::optional<fs::path>& current_canon,
                       const std::function<std::optional<ReviewCandidate>()>& next_candidate) {
  std::vector<ProjectReviewEntry> entries;
  // A review that cannot be read, is not valid UTF-8 or is blank adds no entry, so it uses up none
  // of the three places and the next candidate gets its turn.
  auto take = [&](const ReviewCandidate& c) {
    auto review = read_review(c.dir / "review.md", root_canon);
    if (!review || !platform::is_valid_utf8(review->text))
      return;
    std::string_view trimmed = platform::trim_ws(review->text);
    if (trimmed.empty())
      return;
    entries.push_back({c.dir, std::string(platform::take_scalars(trimmed, c.current ? 4000 : 1500)),
                       review->mtime, c.current});
  };
  // c is shared by both loops: the first stops at the first candidate that is not current, and the
  // second starts with that one. Fetching anew before the second loop would lose it.
  std::optional<ReviewCandidate> c = next_candidate();
  for (; c && c->current; c = next_candidate())
    take(*c);
  bool any_current =
      std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.is_current; });
  if (!any_current && current_project_dir) {
    const fs::path dir(*current_project_dir);
    std::error_code e3;
    bool has_index = fs::exists(fs::symlink_status(dir / "index.html", e3)) && !e3;
    // The path is given from outside the walk, so it must resolve to a directory within the root
    // before it is named in the prompt.
    if (has_index && current_canon && path_within(*current_canon, root_canon) &&
        fs::is_directory(*current_canon, e3))
      entries.push_back({dir, std::string(kNoReviewNote), mtime_or_now(dir / "index.html"), true});
  }
  // The note above counts as one of the three, which leaves room for two other reviews.
  for (; c && entries.size() < 3; c = next_candidate())
    take(*c);
  if (entries.empty())
    return {};
  // In the order the times gave when the reviews were looked at; a review changed since then
  // takes the time it was read with.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.is_current != b.is_current)
      return a.is_current;
    return a.mtime > b.mtime;
  });
  // Only current entries can exceed three, as the loop that takes them has no limit.
  if (entries.size() > 3)
    entries.resize(3);
  std::string out =
      "\n\n<project_reviews>\n孩子可能有多个项目, 下面每个 <project> 块是一个项目的 review.md. "
      "**第一个**项目是孩子现在右边 iframe 正在看的, 改这个项目最常见. 改某个项目前必须先在 "
      "<project_reviews> 里找跟孩子说的那个项目名, 把那块累积要求过一遍.\n";
  for (const auto& e : entries) {
    std::string name = work_display_name(platform::lossy_utf8(last_component(e.path.string())));
    if (last_component(e.path.string()).empty())
      name.clear();
    // The review is neutralised here, after its cut to 4000 or 1500 characters, because a cut can
    // spell a tag that the full text did not.
    out += "<project name=\"" + prompt_attribute_text(name_on_one_line(name)) + "\"" +
           (e.is_current ? " current=\"1\"" : "") + ">\n" + neutralize_prompt_tags(e.text) +
           "\n</project>\n";
  }
  out += "</project_reviews>";
  return out;
}

} // namespace pebblix::works
