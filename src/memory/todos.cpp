#include "memory/todos.hpp"

#include <fmt/format.h>

#include <mutex>

#include "memory/text_lines.hpp"
#include "memory/todo_items.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

// How often an item is written again when the list read back does not hold it.
constexpr int kAddTries = 8;

std::string too_large_text(const fs::path& file, std::string_view what) {
  return fmt::format("{} 超过 {} bytes 的上限, {}", file.string(), kMaxTodosFileBytes, what);
}

// What became of an item offered to a list.
enum class Added {
  Written,   // its line is in the list
  Untested,  // appended to a list that cannot be read: neither tested first nor read back
  Duplicate, // the list holds it already (logged)
};

// The test of a list before an item goes in: none for a list that is not UTF-8.
std::expected<bool, std::string> takes(std::string_view text, const fs::path& file,
                                       const std::string& fresh, std::string_view trimmed) {
  if (!platform::is_valid_utf8(text))
    return true;
  return list_takes_todo(text, file, fresh, trimmed);
}

// The data folder's list, appended to (through a link at its name).
std::expected<Added, std::string> add_to_global_list(const fs::path& file, std::string_view line,
                                                     const std::string& fresh,
                                                     std::string_view trimmed) {
  TodoList l = read_todo_list(file, std::nullopt);
  if (!l.text && l.text.error() == std::errc::file_too_large)
    return std::unexpected(too_large_text(file, "这条没有记"));
  // Unreadable: no test of duplicates or size, the line is appended.
  if (l.text) {
    auto taken = takes(*l.text, file, fresh, trimmed);
    if (!taken)
      return std::unexpected(taken.error());
    if (!*taken)
      return Added::Duplicate;
  }
  if (auto w = platform::append_file(file, line, 0600, kMaxTodosFileBytes); !w)
    return std::unexpected(platform::state_write_error_text(file, w.error(), kMaxTodosFileBytes));
  const bool unread = !l.text && l.text.error() != std::errc::no_such_file_or_directory;
  return unread ? Added::Untested : Added::Written;
}

// A work's list: appended to in place where it is a plain file of its own; else rewritten whole,
// as every file the program writes in a work: a link at the name is replaced, never written
// through, and a list made where none stood.
std::expected<Added, std::string> add_to_work_list(const fs::path& file, const fs::path& work,
                                                   std::string_view line, const std::string& fresh,
                                                   std::string_view trimmed,
                                                   const ListRewriteSeam& seam) {
  auto in_place = append_todo_in_place(
      file, work, line, [&](std::string_view text) { return takes(text, file, fresh, trimmed); });
  if (!in_place)
    return std::unexpected(in_place.error());
  switch (*in_place) {
  case InPlace::Appended:
    return Added::Written;
  case InPlace::NotTaken:
    return Added::Duplicate;
  case InPlace::TooLarge:
    return std::unexpected(too_large_text(file, "这条没有记"));
  case InPlace::NotHere:
    break;
  }
  bool unread = false;
  auto written = rewrite_todo_list(
      file, work,
      [&](const TodoList& l) -> std::expected<std::optional<std::string>, std::string> {
        unread = false;
        if (!l.text) {
          const std::error_code e = l.text.error();
          if (e == std::errc::no_such_file_or_directory)
            return std::string(line);
          if (e == std::errc::file_too_large)
            return std::unexpected(too_large_text(file, "这条没有记"));
          if (e == std::errc::invalid_argument) // a FIFO, a folder, a device: no list to add to
            return std::unexpected(platform::state_write_error_text(file, e, kMaxTodosFileBytes));
          unread = true; // kept as it is, the line appended below
          return std::nullopt;
        }
        auto taken = takes(*l.text, file, fresh, trimmed);
        if (!taken)
          return std::unexpected(taken.error());
        if (!*taken)
          return std::nullopt;
        return *l.text + std::string(line);
      },
      seam);
  if (!written)
    return std::unexpected(written.error());
  if (*written)
    return Added::Written;
  if (!unread)
    return Added::Duplicate;
  if (auto a = append_to_unread_list(file, line); !a)
    return std::unexpected(a.error());
  return Added::Untested;
}

} // namespace

std::expected<fs::path, std::string> todos_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "todos.md", {"找不到 home", ""});
}

std::expected<bool, std::string> add_todo(const platform::Clock& clock,
                                          const std::optional<fs::path>& project,
                                          std::string_view text,
                                          const std::optional<std::string>& when,
                                          const std::optional<std::string>& priority,
                                          const platform::Paths& at, const ListRewriteSeam& seam) {
  std::lock_guard lock(todos_lock());
  const std::string trimmed = fold_line_breaks(platform::trim_ws(text));
  if (trimmed.empty())
    return std::unexpected("TODO 内容为空");
  std::string fresh = normalize_todo_for_dedup(trimmed);
  if (fresh.empty())
    return false;
  fs::path file;
  if (project) {
    file = *project / "todos.md";
  } else {
    auto p = todos_path(at);
    if (!p)
      return std::unexpected(p.error());
    file = *p;
  }
  const std::string line = todo_line(clock.now(), trimmed, when, priority);
  std::error_code ec;
  if (file.has_parent_path())
    fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(platform::io_error_text(ec));

  // Logged as written only once read back: a program that rewrites the list meanwhile from what
  // it read before (an editor saving) may drop the line, which is then written again.
  for (int tries = 0; tries < kAddTries; ++tries) {
    auto added = project ? add_to_work_list(file, *project, line, fresh, trimmed, seam)
                         : add_to_global_list(file, line, fresh, trimmed);
    if (!added)
      return std::unexpected(added.error());
    if (*added == Added::Duplicate)
      return false;
    if (*added == Added::Untested)
      return true;
    if (seam)
      seam(ListRewriteStage::Written, file);
    if (todo_list_holds(file, project, line))
      return true;
  }
  return std::unexpected(fmt::format("{} 写上又被别的程序改掉了, 这条没有记", file.string()));
}

std::expected<size_t, std::string> remove_todo_lines(const fs::path& path, std::string_view needle,
                                                     const std::optional<fs::path>& work,
                                                     const ListRewriteSeam& seam) {
  size_t removed = 0;
  auto written = rewrite_todo_list(
      path, work,
      [&](const TodoList& l) -> std::expected<std::optional<std::string>, std::string> {
        removed = 0;
        if (!l.text && l.text.error() == std::errc::file_too_large)
          return std::unexpected(too_large_text(path, "没有改"));
        if (!l.text || !platform::is_valid_utf8(*l.text))
          return std::nullopt;
        std::string kept;
        for (auto line : split_lines(*l.text)) {
          if (platform::to_lower_full(line).find(needle) != std::string::npos) {
            ++removed;
            continue;
          }
          kept.append(line);
          kept += '\n';
        }
        if (removed == 0)
          return std::nullopt;
        return kept;
      },
      seam);
  if (!written)
    return std::unexpected(written.error());
  return *written ? removed : 0;
}

std::expected<size_t, std::string> complete_todo(std::string_view needle,
                                                 const std::optional<fs::path>& project,
                                                 const platform::Paths& at,
                                                 const ListRewriteSeam& seam) {
  std::lock_guard lock(todos_lock());
  std::string n = platform::to_lower_full(platform::trim_ws(needle));
  if (platform::scalar_count(n) < 3)
    return 0;
  size_t count = 0;
  if (auto global = todos_path(at)) {
    auto r = remove_todo_lines(*global, n, std::nullopt, seam);
    if (!r)
      return std::unexpected(r.error());
    count = *r;
  }
  if (project) {
    fs::path file = *project / "todos.md";
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto r = remove_todo_lines(file, n, project, seam);
      if (!r)
        return std::unexpected(r.error());
      count += *r;
    }
  }
  return count;
}

} // namespace pebblix::memory
