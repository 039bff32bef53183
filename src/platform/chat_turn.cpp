/*
 * Converts chat turns to and from JSON. Reading accepts a turn as an object or as a two-element
 * array and checks each by hand, so that a mismatch comes back as an error text naming what was
 * found, with describe_json_value wording the value.
 */
#include "platform/chat_turn.hpp"

#include <fmt/format.h>

namespace pebblix {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<int64_t>());
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<uint64_t>());
  case Json::value_t::number_float: {
    double d = v.get<double>();
    // fmt prints 2.0 as "2", which would read like an integer, so ".0" is added. A point, an
    // exponent, "inf" or "nan" is left alone.
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos)
      s += ".0";
    return fmt::format("floating point `{}`", s);
  }
  case Json::value_t::string:
    // Dumping it as JSON adds the quotes and escapes, which keeps line breaks in the value out of
    // the message.
    return "string " + Json(v.get<std::string>()).dump();
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  default:
    return "value";
  }
}

Json to_json(const ChatTurn& t) {
  return Json{{"role", t.role}, {"content", t.content}};
}

std::expected<ChatTurn, std::string> chat_turn_from_json(const Json& v) {
  auto want_string = [](const Json& x) -> std::expected<std::string, std::string> {
    if (!x.is_string())
      return std::unexpected("invalid type: " + describe_json_value(x) + ", expected a string");
    return x.get<std::string>();
  };
  if (v.is_object()) {
    std::optional<std::string> role, content;
    // Other keys are ignored. A wrong type is reported during the walk, before a missing field is.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "role") {
        auto s = want_string(it.value());
        if (!s)
          return std::unexpected(s.error());
        role = *s;
      } else if (it.key() == "content") {
        auto s = want_string(it.value());
        if (!s)
          return std::unexpected(s.error());
        content = *s;
      }
    }
    if (!role)
      return std::unexpected("missing field `role`");
    if (!content)
      return std::unexpected("missing field `content`");
    return ChatTurn{*role, *content};
  }
  if (v.is_array()) {
    // Too short is refused before the elements are read, too long only after both are checked: [1,
    // "a", "b"] reports the integer, not the length.
    if (v.size() < 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct ChatTurn with 2 elements", v.size()));
    auto role = want_string(v[0]);
    if (!role)
      return std::unexpected(role.error());
    auto content = want_string(v[1]);
    if (!content)
      return std::unexpected(content.error());
    if (v.size() > 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return ChatTurn{*role, *content};
  }
  return std::unexpected("invalid type: " + describe_json_value(v) + ", expected struct ChatTurn");
}

// All or nothing: the first bad turn ends the read with its error, and the turns before it are
// dropped. An empty array gives an empty list.
std::expected<std::vector<ChatTurn>, std::string> chat_turns_from_json(const Json& v) {
  if (!v.is_array())
    return std::unexpected("invalid type: " + describe_json_value(v) + ", expected a sequence");
  std::vector<ChatTurn> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto t = chat_turn_from_json(e);
    if (!t)
      return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

} // namespace pebblix
