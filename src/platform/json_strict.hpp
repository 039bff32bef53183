#pragma once
// Readers for JSON that comes from outside (the agent, the relay, the page, files read back).
// Every one bounds the nesting depth: the JSON writer, copies and comparisons recurse once per
// level, so a text nested 100,000 deep would end the program on its stack. The strict reader
// also refuses repeated members: nlohmann keeps the last of two equal keys without a word,
// which would hide a damaged file or answer.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::platform {

// Far above anything the program's own records, the agent's events or a work's values nest.
inline constexpr size_t kMaxJsonDepth = 256;

// Whether no array or object in `text` opens more than `limit` levels deep ("[]" is one level);
// brackets inside strings do not count. One pass, no allocation. For a text the parser accepts
// this is its real depth (strings end where the parser ends them); for any other text the
// answer means nothing, and the parser refuses it anyway.
bool json_depth_within(std::string_view text, size_t limit = kMaxJsonDepth);

// "nested deeper than 256 levels"
std::string json_too_deep_text();

// Parses one JSON text from outside; fails with the parser's message, or when it nests deeper
// than kMaxJsonDepth. `J` is the JSON type to build (nlohmann::json where keys are sorted).
template <class J = Json> std::expected<J, std::string> parse_json_bounded(std::string_view text) {
  if (!json_depth_within(text))
    return std::unexpected(json_too_deep_text());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Like parse_json_bounded; besides, a key that appears twice in any one object, at any depth,
// makes it fail with "duplicate field `key`".
std::expected<Json, std::string> parse_json_strict(std::string_view text);

} // namespace pebblix::platform
