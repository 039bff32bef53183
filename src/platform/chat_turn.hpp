#pragma once
// One chat message, as the turns, compaction, the store and the front end exchange it.
#include <expected>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace pebblix {

struct ChatTurn {
  std::string role; // "system", "user" or "assistant" (not checked)
  std::string content;
  bool operator==(const ChatTurn&) const = default;
};

// {"role":…,"content":…} in that order.
Json to_json(const ChatTurn& t);
// From {"role","content"} (other keys ignored) or ["role","content"]; the error is the reader's
// text.
[[nodiscard]] std::expected<ChatTurn, std::string> chat_turn_from_json(const Json& v);
// A list fails as a whole at its first bad element.
[[nodiscard]] std::expected<std::vector<ChatTurn>, std::string> chat_turns_from_json(const Json& v);

// How a JSON reader names an unexpected value: `integer `5``, `string "a"`, `null`, `map`...
std::string describe_json_value(const Json& v);

} // namespace pebblix
