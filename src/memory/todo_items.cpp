/*
 * Formats a to-do as one list line and decides whether a list takes another. Both the new text and
 * each stored line are reduced to the same comparison form, and a substring match in either
 * direction makes a duplicate. Nothing here touches the file: the caller passes the list's text in
 * and writes the line itself.
 */
#include "memory/todo_items.hpp"

#include <fmt/format.h>

#include "memory/text_lines.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::memory {
namespace {

bool dropped_in_dedup(char32_t c) {
  if (platform::is_white_space(c))
    return true;
  // Only these ASCII marks are dropped; a full-width comma, for one, stays and keeps two texts
  // apart.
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

} // namespace

std::string todo_line(platform::TimePoint now, std::string_view trimmed,
                      const std::optional<std::string>& when,
                      const std::optional<std::string>& priority) {
  std::string line = "- (" + platform::markdown_stamp(now) + ")";
  if (when)
    line += " when=\"" + attr_value(*when) + "\"";
  if (priority)
    line += " priority=\"" + attr_value(*priority) + "\"";
  line += " ";
  line.append(trimmed);
  line += '\n';
  return line;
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

std::expected<bool, std::string> list_takes_todo(std::string_view text,
                                                 const std::filesystem::path& file,
                                                 const std::string& fresh,
                                                 std::string_view trimmed) {
  for (auto line : split_lines(text)) {
    std::string old = normalize_todo_for_dedup(line);
    if (old.empty())
      continue;
    // A stored "- (2025-03-01 09:30 UTC) Buy milk" becomes "202503010930utcbuymilk", which
    // contains a fresh "buymilk". The other direction catches a shorter line without a stamp, such
    // as "- milk".
    if (old.find(fresh) != std::string::npos || fresh.find(old) != std::string::npos) {
      platform::log_line(fmt::format(
          "→ todo: dedup 吸收 (新 «{}» 跟现有 «{}» substring 重合), agent emit 过但没入库",
          platform::take_scalars(trimmed, 50),
          platform::take_scalars(platform::trim_ws(line), 60)));
      return false;
    }
  }
  // Tested after the duplicates, so a duplicate in a full list gives false, not an error. A list
  // of exactly 51200 bytes still takes one more item.
  if (text.size() > kMaxTodoListBytes)
    return std::unexpected(fmt::format("{} 已有 {} bytes, 满了 (上限 {} bytes), 这条没有记",
                                       file.string(), text.size(), kMaxTodoListBytes));
  return true;
}

std::string todo_item_rest(std::string_view line) {
  while (line.starts_with("- "))
    line.remove_prefix(2);
  return std::string(platform::trim_ws(line));
}

} // namespace pebblix::memory
