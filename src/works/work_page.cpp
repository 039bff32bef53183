/*
 * Gets an HTML page out of a reply text and checks whether a page looks complete. Both steps
 * search for fixed strings and do not parse HTML. Extraction does not judge what it returns, which
 * is the job of validate_work_html.
 */
#include "works/work_page.hpp"

#include "platform/text.hpp"

namespace pebblix::works {
namespace {

// `needle` must not be empty: the search position would never advance and the loop would not end.
size_t count_of(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

} // namespace

std::string extract_html_document(std::string_view reply) {
  std::string_view t = platform::trim_ws(reply);
  auto after_fence = [](std::string_view inner) {
    while (!inner.empty() && inner.front() == '\n')
      inner.remove_prefix(1);
    return std::string(platform::trim_ws(inner));
  };
  // The minimum of 10 is 7 for the opening fence plus 3 for the closing one, so the two cannot
  // overlap. The plain fence below needs 6 for the same reason.
  if (t.size() >= 10 && (t.starts_with("```html") || t.starts_with("```HTML")) &&
      t.ends_with("```"))
    return after_fence(t.substr(7, t.size() - 10));
  if (t.size() >= 6 && t.starts_with("```") && t.ends_with("```"))
    return after_fence(t.substr(3, t.size() - 6));
  size_t start = t.find("<!DOCTYPE");
  if (start == std::string_view::npos)
    start = t.find("<!doctype");
  if (start == std::string_view::npos)
    start = t.find("<html");
  if (start != std::string_view::npos) {
    std::string_view from = t.substr(start);
    // The last closing tag is taken, so an "</html>" inside a script string does not cut the page
    // short. Text after it is dropped; without one, everything up to the end is kept.
    size_t close = from.rfind("</html>");
    if (close != std::string_view::npos)
      return std::string(from.substr(0, close + 7));
    return std::string(from);
  }
  return std::string(t);
}

std::pair<bool, std::string> validate_work_html(std::string_view html) {
  const std::string low = platform::to_lower_ascii(html);
  if (low.size() < 64)
    return {false, "文件太短 (" + std::to_string(low.size()) + " bytes)"};
  if (low.find("<html") == std::string::npos)
    return {false, "缺 <html> 标签"};
  if (low.find("</html>") == std::string::npos)
    return {false, "缺 </html> 闭合"};
  // "<script" has no ">" so that tags with attributes count, and it does not match "</script>".
  // The same words inside script text are counted as well.
  size_t open = count_of(low, "<script");
  size_t close = count_of(low, "</script>");
  if (open != close)
    return {false, "script 标签未闭合: " + std::to_string(open) + " 开 / " + std::to_string(close) +
                       " 闭"};
  return {true, "ok"};
}

} // namespace pebblix::works
