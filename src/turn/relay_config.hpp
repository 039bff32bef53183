#pragma once
// The chat-completions relay settings.
#include <string>

namespace pebblix::turn {

inline constexpr const char* kBuiltinRelayUrl = "https://relay.pebblix.app/v1/chat/completions";
inline constexpr const char* kRelayModel = "deepseek/deepseek-v4-pro";
// The deployment's relay key; PEBBLIX_RELAY_KEY replaces it.
inline constexpr const char* kDefaultRelayKey = "pbkey";

struct RelayConfig {
  std::string provider;
  std::string url;
  std::string model;
  std::string api_key;
};

// Reads RELAY_URL_OVERRIDE and PEBBLIX_RELAY_KEY afresh on every call; never fails.
RelayConfig relay_config();

} // namespace pebblix::turn
