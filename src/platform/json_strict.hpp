#pragma once
// A JSON reader for records whose members must not repeat: nlohmann keeps the last of two equal
// keys without a word, which would hide a damaged file or answer.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::platform {

// Parses one JSON text. A key that appears twice in any one object, at any depth, makes it fail
// with "duplicate field `key`"; text that is not JSON fails with the parser's message.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

} // namespace pebblix::platform
