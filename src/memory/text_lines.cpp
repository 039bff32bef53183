/*
 * Splits text into lines, folds line breaks, stamps entries and classifies characters for stores
 * that keep one entry per line.
 */
#include "memory/text_lines.hpp"

#include <unicode/uchar.h>

#include "platform/text.hpp"

namespace pebblix::memory {

// The views point into text, which must outlive them. Empty text gives no lines; "a\n\nb" gives
// "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // In "a\r\nb\r" the first '\r' goes, but the last line keeps its own, as no '\n' follows it.
    if (nl != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  return out;
}

std::string fold_line_breaks(std::string_view text) {
  auto is_break = [](char32_t c) {
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == U'\u0085' || c == U'\u2028' ||
           c == U'\u2029';
  };
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = platform::next_scalar(text, i);
    if (is_break(c)) {
      // Only the first break of a run writes a space: "a\r\n\nb" becomes "a b".
      if (!in_break)
        out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out.append(text, at, i - at);
  }
  return out;
}

// The text goes in as it is; a line break inside it would split the entry, so it has to be folded
// beforehand.
std::string entry_line(const platform::Clock& clock, std::string_view text) {
  std::string out = "- (" + platform::markdown_stamp(clock.now()) + ") ";
  out.append(text);
  out += '\n';
  return out;
}

bool is_unicode_alnum(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC))
    return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

} // namespace pebblix::memory
