#include "turn/relay_config.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace pebblix::turn {

RelayConfig relay_config() {
  RelayConfig c{"relay", kBuiltinRelayUrl, kRelayModel, kDefaultRelayKey};
  if (const char* v = std::getenv("RELAY_URL_OVERRIDE");
      v != nullptr && *v != '\0' && platform::is_valid_utf8(v))
    c.url = v;
  if (const char* k = std::getenv("PEBBLIX_RELAY_KEY"); k != nullptr && *k != '\0')
    c.api_key = k;
  return c;
}

} // namespace pebblix::turn
