#include "memory/todos.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "memory/text_lines.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxListBytes = 51200;
constexpr size_t kMaxItems = 40;
constexpr size_t kMaxBlockBytes = 4096;
// How often a rewrite starts again when another writer changed the list meanwhile.
constexpr int kRewriteTries = 8;

std::mutex& todos_lock() {
  static std::mutex m;
  return m;
}

bool dropped_in_dedup(char32_t c) {
  if (platform::is_white_space(c))
    return true;
  switch (c) {
  case '!':
  case '(':
  case ')':
  case ',':
  case '-':
  case '.':
  case ':':
  case ';':
  case '?':
  case '_':
    return true;
  default:
    return false;
  }
}

std::string attr_value(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (c == '"')
      c = '\'';
  return out;
}

std::string item_rest(std::string_view line) {
  while (line.starts_with("- "))
    line.remove_prefix(2);
  return std::string(platform::trim_ws(line));
}

// EILSEQ for a list that is not UTF-8.
std::expected<std::string, std::error_code> read_utf8(const fs::path& p) {
  auto t = platform::read_file_bounded(p, kMaxTodosFileBytes);
  if (t && !platform::is_valid_utf8(*t))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return t;
}

std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

// What the status of a name or an open file tells of it: a write moves its size or times, a new
// file at the name has another identity. (Times are as fine as the file system's clock: a
// rewrite in place of the same size within one tick goes unseen.)
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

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

// A list as read, with what its name and file were at that moment.
struct List {
  // ENOENT: no list (also a work's link out of its folder, or a file with a second name).
  std::expected<std::string, std::error_code> text =
      std::unexpected(errc(std::errc::no_such_file_or_directory));
  std::optional<Seen> name; // none: nothing stood at the name
  std::optional<Seen> file; // the file read
  platform::UniqueFd fd;
  bool steady = true; // false: written to while it was read
};

// A work's list only where it stays in that folder: the text of a link out of its folder, or of
// a file with a second name from anywhere, is not the work's to copy into it (read as no list).
// The data folder's follows its link.
List read_list(const fs::path& file, const std::optional<fs::path>& work) {
  List l;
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
    if (!fd &&
        (fd.error() == std::errc::cross_device_link || fd.error() == std::errc::too_many_links))
      return l;
  } else {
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
    platform::log_line(
        fmt::format("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                    file.string(), kMaxTodosFileBytes));
  l.file = fstat_seen(fd->get());
  const auto again = lstat_seen(file);
  l.steady = l.file && (!l.text || static_cast<size_t>(l.file->size) == l.text->size()) &&
             again.has_value() == l.name.has_value() && (!again || same(*again, *l.name));
  l.fd = std::move(*fd);
  return l;
}

// Right before the rename: the name and the file read are as they were read, and a link at the
// name still leads to that file.
bool still_as_read(const List& l, const fs::path& file) {
  const auto now = lstat_seen(file);
  if (now.has_value() != l.name.has_value() || (now && !same(*now, *l.name)))
    return false;
  if (!l.fd)
    return true;
  const auto open = fstat_seen(l.fd.get());
  if (!open || !l.file || !same(*open, *l.file))
    return false;
  if (l.name && l.name->type == S_IFLNK) {
    struct stat at {};
    if (::stat(file.c_str(), &at) != 0 || at.st_dev != open->dev || at.st_ino != open->ino)
      return false;
  }
  return true;
}

// The lines another writer put into the file read after the check, which the rename left behind
// in the file it replaced (a writer that opened it before the rename).
std::vector<std::string> written_meanwhile(const List& l) {
  if (!l.fd || !l.text || !l.file)
    return {};
  const auto now = fstat_seen(l.fd.get());
  if (!now || same(*now, *l.file, false))
    return {};
  auto text = platform::read_at(l.fd.get(), 0, kMaxTodosFileBytes);
  if (!text)
    return {};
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

ListRewriteSeam& rewrite_seam() {
  static ListRewriteSeam seam;
  return seam;
}

void at_stage(ListRewriteStage stage, const fs::path& file) {
  if (rewrite_seam())
    rewrite_seam()(stage, file);
}

// What a rewrite makes of the list it read: the new text, none to leave the list be, or an error.
using Edit = std::function<std::expected<std::optional<std::string>, std::string>(const List&)>;

// Rewrites a list whole as `edit` makes it from what it read, through the same atomic write as
// every state file, and loses no line that another writer adds meanwhile: a list that changed
// between the read and the rename is read and edited again, and lines that reached the file it
// replaced in the moment before the rename are added to the new one. True when written.
std::expected<bool, std::string>
rewrite_list(const fs::path& file, const std::optional<fs::path>& work, const Edit& edit) {
  const auto links = work ? platform::AtLink::Replace : platform::AtLink::Follow;
  bool published = false;
  std::vector<std::string> carried;
  for (int tries = 0; tries < kRewriteTries; ++tries) {
    List l = read_list(file, work);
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
      if (!l.text && l.text.error() != std::errc::no_such_file_or_directory)
        break;
      next = l.text.value_or("");
      if (!next.empty() && next.back() != '\n')
        next += '\n';
      for (const std::string& line : carried)
        next += line + "\n";
    }
    at_stage(ListRewriteStage::Read, file);
    auto w = platform::write_state_file_if(file, next, 0600, kMaxTodosFileBytes, links, [&] {
      if (!still_as_read(l, file))
        return false;
      at_stage(ListRewriteStage::Checked, file);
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
    carried = written_meanwhile(l);
    if (carried.empty())
      return true;
  }
  if (!published)
    return std::unexpected(fmt::format("{} 一直在被别的程序改, 这次没有改成", file.string()));
  platform::log_line(
      fmt::format("⚠️ {} 改写时别的程序也在写, 它写的 {} 行没能留下",
                  file.string(), carried.size()));
  return true;
}

// Appends to a work's list that cannot be read (no test of duplicates or size then): to the
// file at its name alone, never through a link, and only while it stays under the bound.
std::expected<void, std::string> append_unread(const fs::path& file, std::string_view line) {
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

// A list that has room for the item: false for a duplicate (logged), an error when full.
std::expected<bool, std::string> takes_item(std::string_view text, const fs::path& file,
                                            const std::string& fresh, std::string_view trimmed) {
  for (auto line : split_lines(text)) {
    std::string old = normalize_todo_for_dedup(line);
    if (old.empty())
      continue;
    if (old.find(fresh) != std::string::npos || fresh.find(old) != std::string::npos) {
      platform::log_line(fmt::format(
          "→ todo: dedup 吸收 (新 «{}» 跟现有 «{}» substring 重合), agent emit 过但没入库",
          platform::take_scalars(trimmed, 50),
          platform::take_scalars(platform::trim_ws(line), 60)));
      return false;
    }
  }
  if (text.size() > kMaxListBytes)
    return std::unexpected(fmt::format("{} 已有 {} bytes, 满了 (上限 {} bytes), 这条没有记",
                                       file.string(), text.size(), kMaxListBytes));
  return true;
}

std::string too_large_text(const fs::path& file, std::string_view what) {
  return fmt::format("{} 超过 {} bytes 的上限, {}", file.string(), kMaxTodosFileBytes, what);
}

// What became of an item offered to a list.
enum class Added {
  Written,   // its line is in the list
  Untested,  // appended to a list that cannot be read: neither tested first nor read back
  Duplicate, // the list holds it already (logged)
  NotHere,   // a work's list that is not a plain file of its own: rewritten instead
};

// Appends the item's line to a work's list in place, with one write, as any other program adds a
// line: appends do not undo one another, so the line and every line another program appends
// meanwhile all stay. Only a regular file of one name at the list's very name (no link) within
// the work; anything else, and a list this process may not read, is NotHere.
std::expected<Added, std::string> append_in_place(const fs::path& file, const fs::path& work,
                                                  std::string_view line, const std::string& fresh,
                                                  std::string_view trimmed) {
  std::error_code ec;
  const fs::path root = fs::canonical(work, ec);
  if (ec)
    return Added::NotHere;
  auto fd = platform::open_regular_within(file, root, O_RDWR | O_APPEND | O_NOFOLLOW);
  if (!fd)
    return Added::NotHere;
  auto text = platform::read_regular_fd(fd->get(), kMaxTodosFileBytes);
  if (!text && text.error() == std::errc::file_too_large) {
    platform::log_line(
        fmt::format("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                    file.string(), kMaxTodosFileBytes));
    return std::unexpected(too_large_text(file, "这条没有记"));
  }
  if (!text)
    return Added::NotHere;
  if (platform::is_valid_utf8(*text)) {
    auto takes = takes_item(*text, file, fresh, trimmed);
    if (!takes)
      return std::unexpected(takes.error());
    if (!*takes)
      return Added::Duplicate;
  }
  auto failed = [&](std::error_code e) {
    return std::unexpected(platform::state_write_error_text(file, e, kMaxTodosFileBytes));
  };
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
  return Added::Written;
}

// Whether the list at its name holds the line now, read by the rule of its writer.
bool list_holds(const fs::path& file, const std::optional<fs::path>& work, std::string_view line) {
  List l = read_list(file, work);
  return l.text && l.text->find(line) != std::string::npos;
}

// The data folder's list, appended to (through a link at its name).
std::expected<Added, std::string> add_to_global_list(const fs::path& file, std::string_view line,
                                                     const std::string& fresh,
                                                     std::string_view trimmed) {
  List l = read_list(file, std::nullopt);
  if (!l.text && l.text.error() == std::errc::file_too_large)
    return std::unexpected(too_large_text(file, "这条没有记"));
  // Unreadable or not UTF-8: no test of duplicates or size, the line is appended.
  if (l.text && platform::is_valid_utf8(*l.text)) {
    auto takes = takes_item(*l.text, file, fresh, trimmed);
    if (!takes)
      return std::unexpected(takes.error());
    if (!*takes)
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
                                                   std::string_view trimmed) {
  auto in_place = append_in_place(file, work, line, fresh, trimmed);
  if (!in_place || *in_place != Added::NotHere)
    return in_place;
  bool unread = false;
  auto written = rewrite_list(
      file, work, [&](const List& l) -> std::expected<std::optional<std::string>, std::string> {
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
        if (platform::is_valid_utf8(*l.text)) {
          auto takes = takes_item(*l.text, file, fresh, trimmed);
          if (!takes)
            return std::unexpected(takes.error());
          if (!*takes)
            return std::nullopt;
        }
        return *l.text + std::string(line);
      });
  if (!written)
    return std::unexpected(written.error());
  if (*written)
    return Added::Written;
  if (!unread)
    return Added::Duplicate;
  if (auto a = append_unread(file, line); !a)
    return std::unexpected(a.error());
  return Added::Untested;
}

} // namespace

std::expected<fs::path, std::string> todos_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "todos.md", {"找不到 home", ""});
}

void set_list_rewrite_seam(ListRewriteSeam seam) {
  std::lock_guard lock(todos_lock());
  rewrite_seam() = std::move(seam);
}

std::string normalize_todo_for_dedup(std::string_view text) {
  std::string lower = platform::to_lower_full(text);
  std::string out;
  size_t i = 0;
  while (i < lower.size()) {
    size_t at = i;
    char32_t c = platform::next_scalar(lower, i);
    if (!dropped_in_dedup(c))
      out.append(lower, at, i - at);
  }
  return out;
}

std::expected<bool, std::string>
add_todo(const platform::Clock& clock, const std::optional<fs::path>& project,
         std::string_view text, const std::optional<std::string>& when,
         const std::optional<std::string>& priority, const platform::Paths& at) {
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
  std::string line = "- (" + platform::markdown_stamp(clock.now()) + ")";
  if (when)
    line += " when=\"" + attr_value(*when) + "\"";
  if (priority)
    line += " priority=\"" + attr_value(*priority) + "\"";
  line += " ";
  line.append(trimmed);
  line += '\n';
  std::error_code ec;
  if (file.has_parent_path())
    fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(platform::io_error_text(ec));

  // Logged as written only once read back: a program that rewrites the list meanwhile from what
  // it read before (an editor saving) may drop the line, which is then written again.
  for (int tries = 0; tries < kRewriteTries; ++tries) {
    auto added = project ? add_to_work_list(file, *project, line, fresh, trimmed)
                         : add_to_global_list(file, line, fresh, trimmed);
    if (!added)
      return std::unexpected(added.error());
    if (*added == Added::Duplicate)
      return false;
    if (*added == Added::Untested)
      return true;
    at_stage(ListRewriteStage::Written, file);
    if (list_holds(file, project, line))
      return true;
  }
  return std::unexpected(fmt::format("{} 写上又被别的程序改掉了, 这条没有记", file.string()));
}

std::expected<size_t, std::string> remove_todo_lines(const fs::path& path, std::string_view needle,
                                                     const std::optional<fs::path>& work) {
  size_t removed = 0;
  auto written = rewrite_list(
      path, work, [&](const List& l) -> std::expected<std::optional<std::string>, std::string> {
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
      });
  if (!written)
    return std::unexpected(written.error());
  return *written ? removed : 0;
}

std::expected<size_t, std::string> complete_todo(std::string_view needle,
                                                 const std::optional<fs::path>& project,
                                                 const platform::Paths& at) {
  std::lock_guard lock(todos_lock());
  std::string n = platform::to_lower_full(platform::trim_ws(needle));
  if (platform::scalar_count(n) < 3)
    return 0;
  size_t count = 0;
  if (auto global = todos_path(at)) {
    auto r = remove_todo_lines(*global, n);
    if (!r)
      return std::unexpected(r.error());
    count = *r;
  }
  if (project) {
    fs::path file = *project / "todos.md";
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto r = remove_todo_lines(file, n, project);
      if (!r)
        return std::unexpected(r.error());
      count += *r;
    }
  }
  return count;
}

std::string render_pending_todos(const std::optional<fs::path>& project,
                                 const platform::Paths& at) {
  std::vector<std::string> items;
  if (project) {
    if (auto text = read_utf8(*project / "todos.md")) {
      std::string name = platform::lossy_utf8(project->filename().string());
      if (name.empty())
        name = platform::lossy_utf8(project->parent_path().filename().string());
      name = fold_line_breaks(name); // a folder's name, one line in the block
      for (auto line : split_lines(*text))
        if (!platform::trim_ws(line).empty())
          items.push_back("[" + name + "] " + item_rest(line));
    }
  }
  if (auto global = todos_path(at))
    if (auto text = read_utf8(*global))
      for (auto line : split_lines(*text))
        if (!platform::trim_ws(line).empty())
          items.push_back("[全局] " + item_rest(line));
  if (items.empty())
    return {};
  if (items.size() > kMaxItems)
    items.resize(kMaxItems);
  std::string body;
  for (const auto& item : items) {
    if (body.size() + item.size() >= kMaxBlockBytes) {
      body += "[...更多 TODO 省略]\n";
      break;
    }
    body += item;
    body += '\n';
  }
  // Searched once as the block will hold it: two lines can spell a tag across their break.
  body = works::neutralize_prompt_tags(body);
  return "\n\n<pending_todos>\n"
         "孩子之前明确说过下次/明天/以后要做的事 (你之前 emit [TODO] 记下的). 改这个项目时, "
         "主动提一句 "
         "\"上次说要加 boss, 现在做吗?\" / \"你说要的道具系统今天加?\" — 让孩子觉得你真记得.\n"
         "做完一条就 emit [TODO_DONE]那条 needle[/TODO_DONE], 后端会删.\n"
         "\n" +
         body + "\n</pending_todos>";
}

} // namespace pebblix::memory
