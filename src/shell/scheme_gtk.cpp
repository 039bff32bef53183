/*
 * Carries requests of custom schemes from WebKit to the asset code and their answers back. An
 * asset request is copied into plain strings by asset_ask, turned into an answer by answer_asset
 * on a worker, and completed by finish_answer on the GTK thread. Both kinds of body, in memory or
 * streamed from a file, end in finish_stream. The remaining functions read the target of a policy
 * decision and hand the user's languages to WebKit.
 */
#include "shell/scheme_gtk.hpp"

#include <string_view>

#include "shell/asset_stream.hpp"
#include "shell/languages.hpp"

namespace pebblix::shell {
namespace {

GInputStream* stream_of(std::string body) {
  // The bytes own a copy of the body, so the stream outlives the string. An empty body gives a
  // null pointer with size 0, which GBytes accepts.
  auto* bytes = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return s;
}

} // namespace

void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& reason,
                   const std::string& content_type, GInputStream* stream, gint64 size,
                   const std::vector<Header>& headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated names as separate headers, where replacing would leave only the last.
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  // The response holds its own reference to the stream, so dropping the caller's here does not cut
  // off a body still being read.
  g_object_unref(stream);
}

void finish_body(WebKitURISchemeRequest* request, int status, const std::string& reason,
                 const std::string& content_type, std::string body,
                 const std::vector<Header>& headers) {
  // Read before the call: argument order is unspecified, so the body could already be moved away.
  const gint64 size = static_cast<gint64>(body.size());
  finish_stream(request, status, reason, content_type, stream_of(std::move(body)), size, headers);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void finish_answer(WebKitURISchemeRequest* request, AssetAnswer& a, AssetPacer& pacer) {
  AssetResponse& r = a.head;
  if (!a.file) {
    const auto size = static_cast<gint64>(r.body.size());
    finish_stream(request, r.status, r.reason, r.content_type,
                  paced_memory_stream(std::move(r.body), pacer), size, r.headers);
    return;
  }
  // Measured while the answer is whole, since the next line moves its file and pieces out; an
  // answer can therefore be finished only once.
  const auto length = static_cast<gint64>(a.length());
  GInputStream* stream = paced_stream(std::move(a.file), std::move(a.pieces), pacer);
  finish_stream(request, r.status, r.reason, r.content_type, stream, length, r.headers);
}

ResponseTarget response_target(WebKitResponsePolicyDecision* decision) {
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  // The address is a view of WebKit's own string, to be used only while the decision is alive.
  return {webkit_response_policy_decision_is_main_frame_main_resource(decision) ? FrameKind::Main
                                                                                : FrameKind::Sub,
          uri != nullptr ? uri : ""};
}

NavigationTarget navigation_target(WebKitPolicyDecision* decision) {
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  return {nav, uri != nullptr ? uri : ""};
}

AssetAsk asset_ask(WebKitURISchemeRequest* request) {
  AssetAsk ask;
  if (const char* u = webkit_uri_scheme_request_get_uri(request))
    ask.uri = u;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    // No Range header leaves the option empty, while a header with an empty value gives an empty
    // string.
    if (const char* r = soup_message_headers_get_one(h, "Range"))
      ask.range = r;
    if (const char* o = soup_message_headers_get_one(h, "Origin"))
      ask.origin = o;
  }
  return ask;
}

AssetAnswer answer_asset(const AssetAsk& ask, const std::vector<std::filesystem::path>& scope,
                         const AssetHook* hook) {
  try {
    return open_asset(ask.uri,
                      ask.range ? std::optional<std::string_view>(*ask.range) : std::nullopt, scope,
                      hook, ask.origin);
  } catch (...) {
    // An exception leaving here would skip the step that finishes the request.
    AssetAnswer a;
    a.head = {500, "Internal Server Error", "text/plain", "", {}};
    return a;
  }
}

void set_preferred_languages(WebKitWebContext* ctx) {
  std::vector<std::string_view> names;
  for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n)
    names.emplace_back(*n);
  const std::vector<std::string> tags = web_languages(names);
  if (tags.empty())
    return;
  // These pointers borrow from tags, which must live until the call returns; two tags make three
  // entries, the last null.
  std::vector<const gchar*> list;
  for (const auto& t : tags)
    list.push_back(t.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(ctx, list.data());
}

} // namespace pebblix::shell
