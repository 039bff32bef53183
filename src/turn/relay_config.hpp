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

// The key of PEBBLIX_RELAY_KEY (the built-in key when unset or empty), removed from the process
// environment. Start-up calls it once, before any thread or child exists, and keeps the value.
std::string take_relay_key();

// Reads RELAY_URL_OVERRIDE afresh on every call; the key is the one start-up kept. Never fails.
RelayConfig relay_config(std::string api_key);

} // namespace pebblix::turn
