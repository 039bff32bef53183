#pragma once
// Line and entry rules shared by memory.md, the vault and the to-do lists.
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace pebblix::memory {

// Split at "\n", a "\r" before it removed; a last line without a terminator counts, a final
// terminator starts no extra empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The lines of a text without those that `drop` selects, joined with "\n" (no final line break),
// and how many were dropped.
struct KeptLines {
  std::string kept;
  size_t removed = 0;
};
template <typename Drop> KeptLines drop_lines(std::string_view text, Drop&& drop) {
  KeptLines out;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (drop(line)) {
      ++out.removed;
      continue;
    }
    if (!first)
      out.kept += '\n';
    out.kept.append(line);
    first = false;
  }
  return out;
}

// Each run of line breaks ("\n", "\r", vertical tab, form feed, U+0085, U+2028, U+2029) as one
// space: an entry is one line, whatever its text held.
std::string fold_line_breaks(std::string_view text);

// "- (2025-03-01 09:30 UTC) " + text + "\n".
std::string entry_line(const platform::Clock& clock, std::string_view text);

// ASCII punctuation: code points 33-47, 58-64, 91-96, 123-126.
inline bool is_ascii_punct(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}
inline bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_unicode_alnum(char32_t c);

} // namespace pebblix::memory
