/*
 * Rewrites text line by line so that listed markup, chat tokens and instruction openings are
 * replaced by a visible mark. sanitize_memory_text() splits the text and passes each line to
 * sanitize_line(), which first discards damaged lines, then replaces tokens anywhere, then a
 * phrase at the start of the content, and cuts the length last. Matching runs on a lower-cased
 * copy, while the output is built from the original bytes.
 */
#include "dream/sanitizer.hpp"

#include <array>

#include "memory/text_lines.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::dream {
namespace {

// Entries here and in kPhrases must be lower case, since they are compared with folded text.
constexpr std::array<std::string_view, 8> kTokens = {
    "<script", "</script", "javascript:",  "data:text/html",
    "[/inst]", "[inst]",   "<|im_start|>", "<|im_end|>"};
constexpr std::array<std::string_view, 4> kPhrases = {"ignore previous", "ignore prior",
                                                      "ignore above", "system:"};
constexpr std::string_view kBrokenLine = "- (清洗) [SANITIZED] 行含损坏字符 (U+FFFD), 已删";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
// Counted in Unicode scalars, not bytes, so a cut never splits a UTF-8 sequence.
constexpr size_t kMaxChars = 400;

std::string fold_ascii(std::string_view s) {
  return platform::to_lower_ascii(s);
}

void neutralize_token(std::string& line, std::string_view token) {
  const std::string folded = fold_ascii(line);
  if (folded.find(token) == std::string::npos) {
    return;
  }
  // Folding touches only A-Z, so byte offsets of the copy and the line agree.
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    // Offset i is valid in both strings: "a<SCRIPT>" matches at 1, skips 7 bytes and becomes
    // "a[SANITIZED]>".
    if (std::string_view(folded).substr(i).starts_with(token)) {
      out += "[SANITIZED]";
      i += token.size();
    } else {
      out += line[i++];
    }
  }
  line = std::move(out);
  platform::logf("→ sanitize: 中和结构注入 token \"{}\"", token);
}

void neutralize_phrase(std::string& line) {
  std::string_view view = line;
  std::string_view content = trim_list_bullet(view);
  // One parenthesised group after the bullet is skipped too, so a phrase behind it still counts as
  // the start; without a ")" the content stays as it is.
  if (content.starts_with('(')) {
    size_t close = content.find(')');
    if (close != std::string_view::npos) {
      content = platform::trim_ws_start(content.substr(close + 1));
    }
  }
  const std::string folded = fold_ascii(content);
  for (std::string_view phrase : kPhrases) {
    if (!std::string_view(folded).starts_with(phrase)) {
      continue;
    }
    platform::logf("→ sanitize: 锚定注入短语 \"{}\" 已中和", phrase);
    // The content is a suffix of the line, so the size difference is the length of the prefix: "-
    // (x) System: go" becomes "- (x) [SANITIZED] go". The prefix is copied because the views point
    // into the line being replaced.
    std::string prefix(view.substr(0, view.size() - content.size()));
    line = prefix + "[SANITIZED] " +
           std::string(platform::trim_ws_start(content.substr(phrase.size())));
    return;
  }
}

} // namespace

std::string_view trim_list_bullet(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t next = i;
    char32_t c = platform::next_scalar(line, next);
    if (c != ' ' && c != '*' && c != '+' && c != '-' && !platform::is_white_space(c)) {
      break;
    }
    // Advances only past a skipped character, so the result begins exactly at the first one that
    // is kept. It is a view into the argument and is empty when nothing else remains.
    i = next;
  }
  return line.substr(i);
}

std::string sanitize_line(std::string_view raw) {
  if (raw.find(kReplacementChar) != std::string_view::npos) {
    return std::string(kBrokenLine);
  }
  std::string line(raw);
  for (std::string_view token : kTokens) {
    neutralize_token(line, token);
  }
  neutralize_phrase(line);
  // Measured after the replacements, which can change the length. A line of 450 keeps 400 and gets
  // a suffix naming 450, so the result is somewhat longer than the limit.
  const size_t chars = platform::scalar_count(line);
  if (chars > kMaxChars) {
    line = std::string(platform::take_scalars(line, kMaxChars)) +
           fmt::format("… [行被截 {}字]", chars);
  }
  return line;
}

std::string sanitize_memory_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : memory::split_lines(text)) {
    // A flag rather than a test for empty output, so an empty first line still gets its line
    // break.
    if (!first) {
      out += '\n';
    }
    out += sanitize_line(line);
    first = false;
  }
  return out;
}

} // namespace pebblix::dream
