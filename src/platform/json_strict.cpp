#include "platform/json_strict.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace pebblix::platform {

std::expected<Json, std::string>
parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
  std::vector<std::string> seen;
  std::optional<std::string> repeated;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth != 1 || event != Json::parse_event_t::key || repeated || !parsed.is_string())
      return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (std::find(unique_keys.begin(), unique_keys.end(), key) == unique_keys.end())
      return true;
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      repeated = key;
    else
      seen.push_back(key);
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
