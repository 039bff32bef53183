/*
 * String and path checks that answer yes or no to an address, keeping no state. navigation_allowed
 * picks the rule by frame kind, frame_navigation_allowed narrows asset addresses to one folder,
 * and opener_allows judges what goes to the default handler.
 */
#include "shell/navigation_policy.hpp"

#include <array>
#include <cctype>

#include "platform/fs.hpp"
#include "shell/asset_server.hpp"

namespace pebblix::shell {
namespace {

// Only s is lowered, so prefix must be given in lower case.
bool istarts(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
      return false;
  return true;
}

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_app(std::string_view uri) {
  return starts(uri, "pebblix://localhost/") || uri == "pebblix://localhost";
}

bool is_frame_page(std::string_view uri) {
  return starts(uri, "asset://localhost/") || uri == "about:blank" || uri == "about:srcdoc";
}

} // namespace

bool opener_allows(std::string_view uri) {
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (istarts(uri, p)) {
      // A control character would let the address say something else to the handler.
      for (char c : uri)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return false;
      return true;
    }
  return false;
}

bool navigation_allowed(FrameKind frame, std::string_view uri) {
  return frame == FrameKind::Main ? is_app(uri) : is_frame_page(uri);
}

bool frame_navigation_allowed(std::string_view uri, const std::optional<ShownWork>& shown) {
  if (!starts(uri, "asset://localhost/"))
    return true;
  auto path = asset_uri_path(uri);
  // Checked on the path as given, because lexically_normal below would fold ".." away.
  if (!shown || !path || platform::has_parent_component(*path))
    return false;
  const std::filesystem::path p = std::filesystem::path(*path).lexically_normal();
  if (!p.is_absolute())
    return false;
  // An empty or relative folder matches nothing.
  auto within = [&](const std::filesystem::path& folder) {
    return folder.is_absolute() && path_has_prefix(p, folder);
  };
  return within(shown->spelled.lexically_normal()) || within(shown->canonical);
}

bool navigation_scheme_known(std::string_view uri) {
  return is_app(uri) || is_frame_page(uri);
}

bool card_navigation_allowed(FrameKind frame, std::string_view uri, std::string_view page) {
  if (frame == FrameKind::Sub)
    return is_frame_page(uri);
  // The fragment is cut from uri only: with page "a", "a#b" passes. An empty page allows nothing,
  // not even an empty uri.
  return !page.empty() && uri.substr(0, uri.find('#')) == page;
}

} // namespace pebblix::shell
