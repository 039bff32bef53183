#pragma once
// A JSON reader for state files whose members must not repeat: nlohmann keeps the last of two
// equal keys without a word, which would hide a damaged file.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::platform {

// Parses one JSON text. A top-level member named in `unique_keys` that appears twice makes it
// fail with "duplicate field `name`"; other members may repeat. Text that is not JSON fails with
// the parser's message.
std::expected<Json, std::string>
parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

} // namespace pebblix::platform
