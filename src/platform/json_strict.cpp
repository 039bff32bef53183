#include "platform/json_strict.hpp"

#include <optional>
#include <set>
#include <vector>

namespace pebblix::platform {

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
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
  if (repeated)
    return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

} // namespace pebblix::platform
