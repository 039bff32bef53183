#pragma once
// Answers to WebKit's custom-scheme requests, shared by the window and the share-card views.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_pacer.hpp"
#include "shell/asset_server.hpp"
#include "shell/navigation_policy.hpp"

namespace pebblix::shell {

// Finishes the request with a response over `stream` (taken); `size` -1 when unknown.
void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& reason,
                   const std::string& content_type, GInputStream* stream, gint64 size,
                   const std::vector<Header>& headers);
void finish_body(WebKitURISchemeRequest* request, int status, const std::string& reason,
                 const std::string& content_type, std::string body,
                 const std::vector<Header>& headers);
void finish_not_found(WebKitURISchemeRequest* request);
// A file's body is streamed from its descriptor (read on GLib's threads as WebKit asks for it),
// with what the hook put in between, so no size of file is ever held in memory; every body goes
// through the pacer.
void finish_answer(WebKitURISchemeRequest* request, AssetAnswer& a, AssetPacer& pacer);

// A request of the asset scheme as it arrived: its address, its Range and its Origin.
struct AssetAsk {
  std::string uri;
  std::optional<std::string> range;
  std::string origin;
};
AssetAsk asset_ask(WebKitURISchemeRequest* request);
// The answer to `ask` from the files within `scope`, opened and read here (never on the GTK
// thread: a slow disk or a FIFO would hold the window); whatever fails answers 500, so that
// every request is finished.
AssetAnswer answer_asset(const AssetAsk& ask, const std::vector<std::filesystem::path>& scope,
                         const AssetHook* hook);

// What a response decision is about: its frame (the main frame's own page or another) and its
// address ("" when it has none).
struct ResponseTarget {
  FrameKind frame;
  std::string_view uri;
};
ResponseTarget response_target(WebKitResponsePolicyDecision* decision);
// What a navigation decision is about: the action and its address ("" when it has none).
struct NavigationTarget {
  WebKitNavigationAction* action;
  std::string_view uri;
};
NavigationTarget navigation_target(WebKitPolicyDecision* decision);

// navigator.language follows the user's languages, as GNOME Web does.
void set_preferred_languages(WebKitWebContext* ctx);

} // namespace pebblix::shell
