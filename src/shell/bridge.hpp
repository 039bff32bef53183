#pragma once
// The page side of the bridge (its two top-frame scripts) and the reading of its messages. Pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::shell {

// The script world of the bridge: its script and its message handler live there only. No work
// script runs in it, so no work frame sees the handler (`window.webkit` is a world's own).
inline constexpr std::string_view kBridgeWorld = "pebblix-bridge";
// The script message handler the bridge's world posts to.
inline constexpr std::string_view kMessageHandler = "pebblix";
// The world's function through which events are delivered, a batch at a time: (token, the names
// as a JSON array, the payloads' JSON texts one a line). It checks the token itself.
inline constexpr std::string_view kEventFunction = "__PEBBLIX_EVENT__";
// The most a message's text may hold, in UTF-16 code units as the page counts them. The largest
// call the page makes is an attached picture (at most 5 MiB: 6,990,508 characters of Base64 and
// about 100 of the rest); a text over this is answered with an error in the page and dropped by
// the shell, neither converted nor parsed.
inline constexpr size_t kMaxMessageChars = size_t{16} << 20;

// The script world of a work's saves: a script of its own in every frame of a work's pages, and
// a message handler of that world only. Neither the page's world nor the bridge's reaches it
// (handlers are a world's own for the whole view), and it reaches nothing but its handler.
inline constexpr std::string_view kSavesWorld = "pebblix-saves";
inline constexpr std::string_view kSavesHandler = "pebblix_saves";

// The script of the saves world: it listens on the frame's window, in the capture phase and
// before any script of the page, for `event`, and posts each detail that is a text of at most
// `max_chars` characters, after the address its document was served as (a page's history calls
// do not change it) and a line break. Posting does not wait
// for the page: the change has left the web process before the page's next statement.
std::string saves_world_script(std::string_view event, size_t max_chars);

// A fresh random token for one launch (hex).
std::string new_bridge_token();
// Constant time; an empty token matches nothing.
bool bridge_token_matches(std::string_view given, std::string_view token);

// The script of the bridge's world (top frame only), holding `token` in its closure. It takes the
// app page's calls from events on the page's own document (a work frame, a document of another
// origin, can dispatch none there), posts them with the token, and answers and delivers events
// the same way. Texts only cross between the worlds.
std::string bridge_script(std::string_view token);
// The app page's own script (top frame only, the page's world): window.__PEBBLIX__ over those
// events. It holds no token and reaches no handler. An invocation whose arguments nest past the
// native reader's bound is refused in the page with the answer the native side gives such a
// message.
std::string page_bridge_script();

struct BridgeMessage {
  // Loaded: the page's own scripts have run (once per page load).
  enum class Kind { Invoke, Window, Loaded } kind = Kind::Invoke;
  std::string command; // Invoke
  Json args;           // Invoke: an object
  std::string op;      // Window: minimize, toggleMaximize, close, startDragging, openLink
  std::string url;     // Window openLink: a link of the app's own page, modifier-clicked
};

// Reads one posted message (its members other than the token as a JSON object); none (and no
// answer at all) unless it carries `token` and is well formed. The token is compared in constant
// time.
std::optional<BridgeMessage> read_bridge_message(const Json& message, std::string_view token);

// A message that cannot be read (the JSON reader refused its text: a lone surrogate anywhere in
// it, nesting past the bound) still deserves an answer when it is an invocation carrying
// `token`: the error value, as JSON text. None for anything else, which is dropped like a forged
// message.
std::optional<std::string> unreadable_message_error(std::string_view given_token,
                                                    std::string_view kind, std::string_view reason,
                                                    std::string_view token);

// A message as the bridge's world posts it: {t: token, k: kind, m: the JSON text of its other
// members}, the text already measured against kMaxMessageChars. Either a message to act on, the
// error answer of an invocation that cannot be read, or neither (dropped unanswered).
struct PostedMessage {
  std::optional<BridgeMessage> message;
  std::optional<std::string> error;
};
PostedMessage read_posted_message(std::string_view given_token, std::string_view kind,
                                  std::string_view text, std::string_view token);

// The reply envelopes, from an answer already written as JSON text.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);

} // namespace pebblix::shell
