#pragma once
// The page side of the bridge (one top-frame script) and the reading of its messages. Pure.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::shell {

// The script message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "pebblix";
// The page function through which events are delivered, a batch at a time: (token, the names
// as a JSON array, the payloads' JSON texts one a line). It checks the token itself.
inline constexpr std::string_view kEventFunction = "__PEBBLIX_EVENT__";

// A fresh random token for one launch (hex).
std::string new_bridge_token();

// The user script that defines window.__PEBBLIX__, holding `token` in its closure only. An
// invocation whose arguments nest past the native reader's bound is refused in the page with the
// answer the native side gives such a message (the web view may drop one before it arrives).
std::string bridge_script(std::string_view token);

struct BridgeMessage {
  // Loaded: the page's scripts have run (sent once per page load).
  // Loaded: the page's own scripts have run (once per page load).
  enum class Kind { Invoke, Window, Loaded } kind = Kind::Invoke;
  std::string command; // Invoke
  Json args;           // Invoke: an object
  std::string op;      // Window: minimize, toggleMaximize, close, startDragging, openLink
  std::string url;     // Window openLink: a link of the app's own page, modifier-clicked
};

// Reads one posted message; none (and no answer at all) unless it carries `token` and is well
// formed. The token is compared in constant time.
std::optional<BridgeMessage> read_bridge_message(const Json& message, std::string_view token);

// A message that cannot be read (the JSON reader refused its text: a lone surrogate anywhere in
// it, nesting past the bound; or it had no JSON text at all: arguments too deep to convert)
// still deserves an answer when it is an invocation carrying `token`: the error value, as JSON
// text. None for anything else, which is dropped like a forged message.
std::optional<std::string> unreadable_message_error(std::string_view given_token,
                                                    std::string_view kind, std::string_view reason,
                                                    std::string_view token);

// The reply envelopes, from an answer already written as JSON text.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);

} // namespace pebblix::shell
