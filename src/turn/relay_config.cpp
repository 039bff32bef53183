/*
 * Builds the relay settings from built-in defaults and two environment variables, one consumed
 * when read and one left in place.
 */
#include "turn/relay_config.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace pebblix::turn {

std::string take_relay_key() {
  std::string key = kDefaultRelayKey;
  // Copied into the string before unsetenv, since getenv's pointer refers to the environment being
  // changed.
  if (const char* k = std::getenv("PEBBLIX_RELAY_KEY"); k != nullptr && *k != '\0')
    key = k;
  ::unsetenv("PEBBLIX_RELAY_KEY");
  return key;
}

RelayConfig relay_config(std::string api_key) {
  RelayConfig c{"relay", kBuiltinRelayUrl, kRelayModel, std::move(api_key)};
  if (const char* v = std::getenv("RELAY_URL_OVERRIDE");
      v != nullptr && *v != '\0' && platform::is_valid_utf8(v))
    c.url = v;
  return c;
}

} // namespace pebblix::turn
