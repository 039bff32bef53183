#include "memory/todo_list_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>
#include <vector>

#include "memory/text_lines.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

using Seen = TodoList::Seen;

// How often a rewrite starts again when another writer changed the list meanwhile.
constexpr int kRewriteTries = 8;

std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

// Only the file type bits of the mode are kept, enough to tell a link from a regular file.
Seen seen_of(const struct stat& st) {
  return {st.st_dev,  st.st_ino,  static_cast<mode_t>(st.st_mode & S_IFMT),
          st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The change time too, unless the file lost a name meanwhile (as the one a rename replaces does).
bool same(const Seen& a, const Seen& b, bool with_ctime = true) {
  return a.dev == b.dev && a.ino == b.ino && a.type == b.type && a.size == b.size &&
         same_time(a.mtime, b.mtime) && (!with_ctime || same_time(a.ctime, b.ctime));
}

std::optional<Seen> lstat_seen(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::nullopt;
  return seen_of(st);
}

std::optional<Seen> fstat_seen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  return seen_of(st);
}

void log_too_large_to_read(const fs::path& file) {
  platform::log_line(
      fmt::format("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                  file.string(), kMaxTodosFileBytes));
}

// Right before the rename: the name and the file read are as they were read, and a link at the
// name still leads to that file.
bool still_as_read(const TodoList& l, const fs::path& file) {
  const auto now = lstat_seen(file);
  // A name that appeared or vanished since the read counts as a change too, so a list made
  // meanwhile is not overwritten.
  if (now.has_value() != l.name.has_value() || (now && !same(*now, *l.name)))
    return false;
  if (!l.fd)
    return true;
  const auto open = fstat_seen(l.fd.get());
  if (!open || !l.file || !same(*open, *l.file))
    return false;
  // The status of a link says nothing about its target, so the link is followed once more and must
  // still reach the file that was read.
  if (l.name && l.name->type == S_IFLNK) {
    struct stat at {};
    if (::stat(file.c_str(), &at) != 0 || at.st_dev != open->dev || at.st_ino != open->ino)
      return false;
  }
  return true;
}

// The lines another writer put into the file read after the check, which the rename left behind
// in the file it replaced (a writer that opened it before the rename).
std::vector<std::string> written_meanwhile(const TodoList& l) {
  if (!l.fd || !l.text || !l.file)
    return {};
  const auto now = fstat_seen(l.fd.get());
  // The rename takes a name from the old file, which moves its change time; comparing that would
  // report a write every time.
  if (!now || same(*now, *l.file, false))
    return {};
  auto text = platform::read_at(l.fd.get(), 0, kMaxTodosFileBytes);
  if (!text)
    return {};
  // Lines are counted, not just looked up, so a repeated line is noticed: with "a" before and "a",
  // "a", "b" now, the second "a" and "b" are returned.
  std::unordered_map<std::string_view, size_t> before;
  for (auto line : split_lines(*l.text))
    ++before[line];
  std::vector<std::string> out;
  for (auto line : split_lines(*text)) {
    if (auto it = before.find(line); it != before.end() && it->second > 0) {
      --it->second;
      continue;
    }
    if (!platform::trim_ws(line).empty())
      out.emplace_back(line);
  }
  return out;
}

} // namespace

std::mutex& todos_lock() {
  static std::mutex m;
  return m;
}

// The name's status is taken before the open and again after the read, so a file swapped in
// between shows up as not steady. A failure to open leaves fd empty, with the reason in text.
TodoList read_todo_list(const fs::path& file, const std::optional<fs::path>& work) {
  TodoList l;
  l.name = lstat_seen(file);
  std::expected<platform::UniqueFd, std::error_code> fd = std::unexpected(std::error_code());
  if (work) {
    std::error_code ec;
    const fs::path root = fs::canonical(*work, ec);
    if (ec) {
      l.text = std::unexpected(ec);
      return l;
    }
    fd = platform::open_regular_within(file, root);
    // The text keeps its default error, no such file, so a link out of the work or a file with a
    // second name reads as no list.
    if (!fd &&
        (fd.error() == std::errc::cross_device_link || fd.error() == std::errc::too_many_links))
      return l;
  } else {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Without O_NOFOLLOW, a
    // link at the data folder's list is followed.
    platform::UniqueFd plain(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (plain)
      fd = std::move(plain);
    else
      fd = std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (!fd) {
    l.text = std::unexpected(fd.error());
    return l;
  }
  l.text = platform::read_regular_fd(fd->get(), kMaxTodosFileBytes);
  if (!l.text && l.text.error() == std::errc::file_too_large)
    log_too_large_to_read(file);
  l.file = fstat_seen(fd->get());
  const auto again = lstat_seen(file);
  // A file that grew after its last byte was read has a size other than the text's. When the text
  // could not be read there is no length to compare, and only the name decides.
  l.steady = l.file && (!l.text || static_cast<size_t>(l.file->size) == l.text->size()) &&
             again.has_value() == l.name.has_value() && (!again || same(*again, *l.name));
  l.fd = std::move(*fd);
  return l;
}

// Finds line anywhere in the text, not just as a whole line. A list that cannot be read counts as
// not holding it.
bool todo_list_holds(const fs::path& file, const std::optional<fs::path>& work,
                     std::string_view line) {
  TodoList l = read_todo_list(file, work);
  return l.text && l.text->find(line) != std::string::npos;
}

// Until the first successful write, each try reads the list afresh and calls edit on it, so edit
// may run several times and must depend only on the list it is given. After that write edit is not
// called again: further tries only add the carried lines to whatever the list holds by then.
std::expected<bool, std::string> rewrite_todo_list(const fs::path& file,
                                                   const std::optional<fs::path>& work,
                                                   const TodoListEdit& edit,
                                                   const ListRewriteSeam& seam) {
  const auto links = work ? platform::AtLink::Replace : platform::AtLink::Follow;
  bool published = false;
  std::vector<std::string> carried;
  for (int tries = 0; tries < kRewriteTries; ++tries) {
    TodoList l = read_todo_list(file, work);
    if (!l.steady)
      continue;
    std::string next;
    if (!published) {
      auto e = edit(l);
      if (!e)
        return std::unexpected(e.error());
      if (!*e)
        return false;
      next = std::move(**e);
    } else {
      // The edit is already in place, so an unreadable list ends the tries instead of failing the
      // call; a list deleted meanwhile starts again from empty text.
      if (!l.text && l.text.error() != std::errc::no_such_file_or_directory)
        break;
      next = l.text.value_or("");
      // Without this line break the first carried line would be glued to an unfinished last line.
      if (!next.empty() && next.back() != '\n')
        next += '\n';
      for (const std::string& line : carried)
        next += line + "\n";
    }
    if (seam)
      seam(ListRewriteStage::Read, file);
    // The check runs inside the write so that little time is left between it and the rename; lines
    // arriving in that gap are what written_meanwhile collects.
    auto w = platform::write_state_file_if(file, next, 0600, kMaxTodosFileBytes, links, [&] {
      if (!still_as_read(l, file))
        return false;
      if (seam)
        seam(ListRewriteStage::Checked, file);
      return true;
    });
    if (!w && w.error() == std::errc::resource_unavailable_try_again)
      continue;
    if (!w) {
      if (!published)
        return std::unexpected(
            platform::state_write_error_text(file, w.error(), kMaxTodosFileBytes));
      break;
    }
    published = true;
    // Lines carried by an earlier try are already in the text just written, so the list is
    // replaced, not extended.
    carried = written_meanwhile(l);
    if (carried.empty())
      return true;
  }
  if (!published)
    return std::unexpected(fmt::format("{} 一直在被别的程序改, 这次没有改成", file.string()));
  // Reached with the edit written but some carried lines not, so the loss is logged and the result
  // is still true.
  platform::log_line(
      fmt::format("⚠️ {} 改写时别的程序也在写, 它写的 {} 行没能留下",
                  file.string(), carried.size()));
  return true;
}

std::expected<InPlace, std::string> append_todo_in_place(
    const fs::path& file, const fs::path& work, std::string_view line,
    const std::function<std::expected<bool, std::string>(std::string_view)>& takes) {
  std::error_code ec;
  const fs::path root = fs::canonical(work, ec);
  if (ec)
    return InPlace::NotHere;
  // O_RDWR because the same descriptor first supplies the text for takes and then receives the
  // line, so both concern one file even if the name changes between.
  auto fd = platform::open_regular_within(file, root, O_RDWR | O_APPEND | O_NOFOLLOW);
  if (!fd)
    return InPlace::NotHere;
  auto text = platform::read_regular_fd(fd->get(), kMaxTodosFileBytes);
  if (!text && text.error() == std::errc::file_too_large) {
    log_too_large_to_read(file);
    return InPlace::TooLarge;
  }
  if (!text)
    return InPlace::NotHere;
  auto taken = takes(*text);
  if (!taken)
    return std::unexpected(taken.error());
  if (!*taken)
    return InPlace::NotTaken;
  auto failed = [&](std::error_code e) {
    return std::unexpected(platform::state_write_error_text(file, e, kMaxTodosFileBytes));
  };
  // The size is asked for again because others may have appended since the read. With 1048570
  // bytes there, a line of 10 would reach 1048580, past the bound of 1048576, and is refused;
  // reaching the bound exactly is allowed.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return failed(std::error_code(errno, std::system_category()));
  if (static_cast<size_t>(st.st_size) + line.size() > kMaxTodosFileBytes) {
    platform::log_line(fmt::format(
        "⚠️ {} 写了会到 {} bytes, 超过 {} bytes 的上限, 没有写, 文件原样保留",
        file.string(), static_cast<size_t>(st.st_size) + line.size(), kMaxTodosFileBytes));
    return failed(errc(std::errc::file_too_large));
  }
  if (auto w = platform::write_all(fd->get(), line); !w)
    return failed(w.error());
  return InPlace::Appended;
}

std::expected<void, std::string> append_to_unread_list(const fs::path& file,
                                                       std::string_view line) {
  // Write access alone is asked for, so a list this process may not read can still take a line.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  auto failed = [&](std::error_code ec) {
    return std::unexpected(platform::state_write_error_text(file, ec, kMaxTodosFileBytes));
  };
  if (!fd)
    return failed(errno == ELOOP ? errc(std::errc::invalid_argument)
                                 : std::error_code(errno, std::system_category()));
  auto st = platform::stat_single_regular(fd.get());
  if (!st)
    return failed(st.error());
  if (static_cast<size_t>(st->st_size) + line.size() > kMaxTodosFileBytes)
    return failed(errc(std::errc::file_too_large));
  if (auto w = platform::write_all(fd.get(), line); !w)
    return failed(w.error());
  return {};
}

} // namespace pebblix::memory
