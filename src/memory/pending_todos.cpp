#include "memory/pending_todos.hpp"

#include <vector>

#include "memory/text_lines.hpp"
#include "memory/todo_items.hpp"
#include "memory/todos.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxItems = 40;
constexpr size_t kMaxBlockBytes = 4096;

// EILSEQ for a list that is not UTF-8.
std::expected<std::string, std::error_code> read_utf8(const fs::path& p) {
  auto t = platform::read_file_bounded(p, kMaxTodosFileBytes);
  if (t && !platform::is_valid_utf8(*t))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return t;
}

} // namespace

std::string render_pending_todos(const std::optional<fs::path>& project,
                                 const platform::Paths& at) {
  std::vector<std::string> items;
  if (project) {
    if (auto text = read_utf8(*project / "todos.md")) {
      std::string name = platform::lossy_utf8(project->filename().string());
      // A path ending in a slash has an empty filename, so for "works/dino/" the name comes from
      // the parent path, "works/dino".
      if (name.empty())
        name = platform::lossy_utf8(project->parent_path().filename().string());
      name = fold_line_breaks(name); // a folder's name, one line in the block
      for (auto line : split_lines(*text))
        if (!platform::trim_ws(line).empty())
          items.push_back("[" + name + "] " + todo_item_rest(line));
    }
  }
  if (auto global = todos_path(at))
    if (auto text = read_utf8(*global))
      for (auto line : split_lines(*text))
        if (!platform::trim_ws(line).empty())
          items.push_back("[全局] " + todo_item_rest(line));
  if (items.empty())
    return {};
  // Cuts from the end, so global items go before the project's.
  if (items.size() > kMaxItems)
    items.resize(kMaxItems);
  std::string body;
  for (const auto& item : items) {
    // With >= there is still room for the item's newline within the limit; the marker line comes
    // on top of it.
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
