/*
 * Reads outside JSON in two stages: a flat byte scan refuses text that nests too deeply, and the
 * recursive structures are built only after that. During the parse a callback keeps a stack of key
 * sets, one per open object, to catch repeats. Failures come back as text, not exceptions.
 */
#include "platform/json_strict.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace pebblix::platform {

bool json_depth_within(std::string_view text, size_t limit) {
  // Closers lower it again, so siblings do not add up: with limit 1, "[],[]" passes and "[[]]"
  // fails at the second bracket.
  size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
    case '"':
      // To the closing quote; an escape takes the next byte with it.
      while (p < end) {
        char c = *p++;
        if (c == '"')
          break;
        if (c == '\\' && p < end)
          ++p;
      }
      break;
    case '[':
    case '{':
      if (++depth > limit)
        return false;
      break;
    case ']':
    case '}':
      // A stray closer leaves the depth at 0; the unsigned count would otherwise wrap.
      if (depth > 0)
        --depth;
      break;
    default:
      break;
    }
  }
  return true;
}

std::string json_too_deep_text() {
  return fmt::format("nested deeper than {} levels", kMaxJsonDepth);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  if (!json_depth_within(text))
    return std::unexpected(json_too_deep_text());
  std::vector<std::set<std::string, std::less<>>> open; // the keys of each object still open
  std::optional<std::string> repeated;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
    case Json::parse_event_t::object_start:
      open.emplace_back();
      break;
    case Json::parse_event_t::object_end:
      if (!open.empty())
        open.pop_back();
      break;
    case Json::parse_event_t::key:
      // The key belongs to the innermost open object, at the back of the stack. Only the first
      // repeat is remembered.
      if (!repeated && !open.empty() && parsed.is_string() &&
          !open.back().insert(parsed.get<std::string>()).second)
        repeated = parsed.get<std::string>();
      break;
    default:
      break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Looked at after the parse, so a syntax error is reported ahead of a repeat.
  if (repeated)
    return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

} // namespace pebblix::platform
