/*
 * Remembers, in memory and in a small JSON file, which work folders are marked as stuck. Every
 * public method of StuckWorks takes the mutex and goes through loaded(), which reads the file at
 * the first use and later hands out the same state. Methods that change the marks pass them to
 * persist(), which rewrites the whole file and records in `kept` whether that worked. A file that
 * cannot be used is moved aside and replaced, and a failure to store marks does not remove them
 * from memory.
 */
#include "works/stuck_works.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/unique_fd.hpp"
#include "works/prompt_blocks.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

constexpr std::string_view kFileName = "stuck_works.json";

// Whole milliseconds, the unit of the "at" values; marks and page times both pass through here, so
// they compare directly.
int64_t unix_ms(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The marks in the file; none for a missing file; the reason it cannot be used otherwise.
std::expected<std::vector<StuckMark>, std::string> read_marks(const fs::path& file) {
  // Never through a link, never blocking on a FIFO.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A link at the name also ends up here, as O_NOFOLLOW makes the open fail. It is reported as an
  // error, and only ENOENT counts as an empty list.
  if (!fd) {
    if (errno == ENOENT)
      return std::vector<StuckMark>{};
    return std::unexpected(platform::errno_text(errno));
  }
  struct stat st {};
  // Checks the opened descriptor and not the name, so the file tested is the file read. A FIFO or
  // a directory can be opened with these flags and is turned away here.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(platform::errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::string("不是普通文件"));
  auto text = platform::read_fd(fd.get(), kMaxStuckWorksBytes);
  if (!text)
    return std::unexpected(text.error() == std::errc::file_too_large
                               ? fmt::format("超过 {} 字节", kMaxStuckWorksBytes)
                               : platform::io_error_text(text.error()));
  auto v = platform::parse_json_bounded(*text);
  if (!v)
    return std::unexpected(v.error());
  // The order of the tests matters: `list` is looked into only once the document is known to be an
  // object that has the key.
  auto list = v->is_object() ? v->find("stuck") : v->end();
  if (!v->is_object() || list == v->end() || !list->is_array())
    return std::unexpected(std::string("不是 {\"stuck\": [...]}"));
  std::vector<StuckMark> marks;
  for (const auto& e : *list) {
    // One malformed element is skipped and the others still count; only a wrong outer form rejects
    // the file.
    if (!e.is_object() || !e.contains("folder") || !e["folder"].is_string() || !e.contains("at") ||
        !e["at"].is_number_integer())
      continue;
    marks.push_back({fs::path(e["folder"].get<std::string>()), e["at"].get<int64_t>()});
    // The list is oldest first, so dropping the front keeps the newest: a 65th mark pushes out the
    // first.
    if (marks.size() > kMaxStuckMarks)
      marks.erase(marks.begin());
  }
  return marks;
}

std::expected<void, std::string> write_marks(const fs::path& file,
                                             const std::vector<StuckMark>& marks) {
  Json list = Json::array();
  for (const auto& m : marks)
    list.push_back(Json{{"folder", m.folder.string()}, {"at", m.at_ms}});
  Json doc = Json::object();
  doc["stuck"] = std::move(list);
  if (auto w = platform::write_state_file(file, doc.dump(2), 0600, kMaxStuckWorksBytes); !w)
    return std::unexpected(platform::state_write_error_text(file, w.error(), kMaxStuckWorksBytes));
  return {};
}

// Moves whatever stands at `file` (a link as a link) to a name of its own beside it.
std::expected<void, std::string> set_aside(const fs::path& file) {
  auto to = platform::set_aside_file(file);
  if (!to)
    return std::unexpected(to.error() == std::errc::file_exists
                               ? std::string("放到一边的名字都被占了")
                               : platform::io_error_text(to.error()));
  platform::logf("→ {} 放到一边: {}", file.string(), to->string());
  return {};
}

// Writes the marks; when that fails for what stands at the name (a directory, a link), that is set
// aside and the marks written anew. `kept` tells whether the marks are on disk now.
void persist(const fs::path& file, StuckMarks& state) {
  auto w = write_marks(file, state.marks);
  // A regular file at the name is not what failed (a full disk, a folder that cannot be written
  // to): moving it would only lose the marks it holds.
  struct stat st {};
  // lstat sees a link as a link, so one that points to a regular file is still moved. When nothing
  // stands at the name, there is nothing to move and the first error stands.
  if (!w && ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    platform::logf("🚨 写 {} 失败: {}", file.string(), w.error());
    auto aside = set_aside(file);
    if (aside)
      w = write_marks(file, state.marks);
    else
      w = std::unexpected("放到一边也失败: " + aside.error());
  }
  if (!w) {
    // Logged only when `kept` turns from true to false, so repeated failures do not repeat this
    // message. The message on recovery below works the same way.
    if (state.kept)
      platform::logf("🚨 卡住的作品记不下来 ({}): 在能记下之前, 启动时不自动打开任何作品",
                     w.error());
    state.kept = false;
    return;
  }
  if (!state.kept)
    platform::logf("→ 卡住的作品又能记下了: {}", file.string());
  state.kept = true;
}

} // namespace

// The caller must hold mutex_, as the returned reference points into the shared state. `file` is
// left unset when no path can be found.
StuckMarks& StuckWorks::loaded(std::optional<fs::path>& file) {
  auto p = platform::data_file_at(at_.data_dir, kFileName,
                                  {"找不到用户主目录", "创建 ~/.pebblix/ 失败", true});
  if (p)
    file = *p;
  // The path above is looked up at every call, while the file is read only at the first; from then
  // on the marks in memory are what counts.
  if (state_)
    return *state_;
  StuckMarks& state = state_.emplace();
  if (!p) {
    platform::logf("🚨 卡住的作品无处可记 ({}): 启动时不自动打开任何作品", p.error());
    state.kept = false;
    return state;
  }
  auto read = read_marks(*p);
  if (read) {
    state.marks = std::move(*read);
    // A file that reads well in a folder that cannot be written to could keep no new mark.
    if (::access(p->parent_path().c_str(), W_OK | X_OK) != 0) {
      platform::logf("🚨 卡住的作品记不下来 ({}: {}): 启动时不自动打开任何作品",
                     p->parent_path().string(), platform::errno_text(errno));
      state.kept = false;
    }
    return state;
  }
  platform::logf("🚨 {} 读不了 ({}), 放到一边, 重新写一个", p->string(), read.error());
  auto aside = set_aside(*p);
  if (!aside) {
    platform::logf("🚨 卡住的作品记不下来 ({} 放不到一边: {}): 启动时不自动打开任何作品",
                   p->string(), aside.error());
    state.kept = false;
    return state;
  }
  // `state` still has no marks here, so this puts a valid empty file in place and shows at once
  // whether marks can be stored.
  persist(*p, state);
  return state;
}

// The copy is made while the lock is held, so the caller can use it freely while other threads
// change the marks.
StuckMarks StuckWorks::marks() {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> file;
  return loaded(file);
}

std::optional<fs::path> work_folder_of_page(const fs::path& page, const platform::Paths& at) {
  auto root = works_root_dir(at);
  if (!root)
    return std::nullopt;
  // Both paths are made canonical before they are compared, or a link on the way to either would
  // make a page inside the root look outside it.
  auto canon_root = canonical_path(*root);
  auto canon = canonical_path(page);
  if (!canon_root || !canon || !path_within(*canon, *canon_root))
    return std::nullopt;
  auto rel = canon->lexically_relative(*canon_root);
  auto first = rel.begin();
  // A file directly in the root belongs to no work.
  if (first == rel.end() || std::next(first) == rel.end())
    return std::nullopt;
  // For root /w and page /w/a/sub/x.html the relative path is a/sub/x.html and the result is /w/a.
  // For /w/x.html it has a single part, and the check above returns none.
  return *canon_root / *first;
}

AppResult<void> StuckWorks::mark(const fs::path& folder, platform::TimePoint now) {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> file;
  StuckMarks& state = loaded(file);
  // Paths are compared as written, so the folder must be canonical, as clear_if_rewritten looks it
  // up in that form. Removing the old mark first keeps one mark per folder and the list in order
  // of time.
  std::erase_if(state.marks, [&](const StuckMark& m) { return m.folder == folder; });
  state.marks.push_back({folder, unix_ms(now)});
  if (state.marks.size() > kMaxStuckMarks)
    state.marks.erase(state.marks.begin(), state.marks.end() - kMaxStuckMarks);
  if (file)
    persist(*file, state);
  if (!state.kept)
    return std::unexpected(AppError::db_op("卡住的作品只记在内存里: ~/.pebblix/" +
                                           std::string(kFileName) + " 写不了"));
  return {};
}

void StuckWorks::clear_if_rewritten(const fs::path& project_dir) {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> file;
  StuckMarks& state = loaded(file);
  if (state.marks.empty())
    return;
  auto folder = canonical_path(project_dir);
  if (!folder)
    return;
  auto it = std::find_if(state.marks.begin(), state.marks.end(),
                         [&](const StuckMark& m) { return m.folder == *folder; });
  if (it == state.marks.end())
    return;
  std::error_code ec;
  auto written = fs::last_write_time(*folder / "index.html", ec);
  // The page must be strictly newer: for a mark at 1000 ms, a page written at 1000 keeps it and
  // one written at 1001 clears it. A missing or unreadable index.html keeps the mark too.
  if (ec || unix_ms(to_system_time(written)) <= it->at_ms)
    return;
  state.marks.erase(it);
  platform::logf("→ {} 的页面重写了, 不再标为卡住", folder->string());
  if (file)
    persist(*file, state);
}

// `gone` runs while mutex_ is held, so it must not call back into this object. When it picks
// nothing, the file is not rewritten.
void StuckWorks::forget(const std::function<bool(const StuckMark&)>& gone) {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> file;
  StuckMarks& state = loaded(file);
  if (std::erase_if(state.marks, gone) == 0)
    return;
  if (file)
    persist(*file, state);
}

} // namespace pebblix::works
