#include "memory/todos.hpp"

#include <fmt/format.h>

#include <mutex>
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

// A list as read back; a work's only where it stays in the work: the text of a link out of its
// folder, or of a file with a second name from anywhere, is not the work's to copy into it (read
// as no list).
std::expected<std::string, std::error_code> read_list(const fs::path& file,
                                                      const std::optional<fs::path>& work) {
  if (!work)
    return platform::read_file_bounded(file, kMaxTodosFileBytes);
  std::error_code ec;
  const fs::path root = fs::canonical(*work, ec);
  if (ec)
    return std::unexpected(ec);
  auto fd = platform::open_regular_within(file, root);
  if (!fd &&
      (fd.error() == std::errc::cross_device_link || fd.error() == std::errc::too_many_links))
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (!fd)
    return std::unexpected(fd.error());
  auto text = platform::read_regular_fd(fd->get(), kMaxTodosFileBytes);
  if (!text && text.error() == std::errc::file_too_large)
    platform::log_line(
        fmt::format("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                    file.string(), kMaxTodosFileBytes));
  return text;
}

} // namespace

std::expected<fs::path, std::string> todos_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "todos.md", {"找不到 home", ""});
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
  auto raw = read_list(file, project);
  if (!raw && raw.error() == std::errc::file_too_large)
    return false; // full, by far
  std::expected<std::string, std::error_code> existing = raw;
  if (existing && !platform::is_valid_utf8(*existing))
    existing = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  if (existing) {
    for (auto line : split_lines(*existing)) {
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
    if (existing->size() > kMaxListBytes)
      return false;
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
  if (project) {
    // Rewritten whole, as every file the program writes in a work: a link at the name is
    // replaced, never written through. A list that cannot be read is not replaced by one line.
    if (!raw && raw.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(
          platform::state_write_error_text(file, raw.error(), kMaxTodosFileBytes));
    if (auto w = platform::write_state_file(file, raw.value_or("") + line, 0600, kMaxTodosFileBytes,
                                            platform::AtLink::Replace);
        !w)
      return std::unexpected(platform::state_write_error_text(file, w.error(), kMaxTodosFileBytes));
    return true;
  }
  if (auto w = platform::append_file(file, line, 0600, kMaxTodosFileBytes); !w)
    return std::unexpected(platform::state_write_error_text(file, w.error(), kMaxTodosFileBytes));
  return true;
}

std::expected<size_t, std::string> remove_todo_lines(const fs::path& path, std::string_view needle,
                                                     const std::optional<fs::path>& work) {
  auto text = read_list(path, work);
  if (text && !platform::is_valid_utf8(*text))
    text = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  if (!text && text.error() == std::errc::file_too_large)
    return std::unexpected(
        fmt::format("{} 超过 {} bytes 的上限, 没有改", path.string(), kMaxTodosFileBytes));
  if (!text)
    return 0;
  std::string kept;
  size_t removed = 0;
  for (auto line : split_lines(*text)) {
    if (platform::to_lower_full(line).find(needle) != std::string::npos) {
      ++removed;
      continue;
    }
    kept.append(line);
    kept += '\n';
  }
  if (removed == 0)
    return 0;
  if (auto w =
          platform::write_state_file(path, kept, 0600, kMaxTodosFileBytes,
                                     work ? platform::AtLink::Replace : platform::AtLink::Follow);
      !w)
    return std::unexpected(platform::state_write_error_text(path, w.error(), kMaxTodosFileBytes));
  return removed;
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
