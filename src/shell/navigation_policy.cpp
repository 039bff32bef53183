#include "shell/navigation_policy.hpp"

#include <array>
#include <cctype>

namespace pebblix::shell {
namespace {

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

bool navigation_scheme_known(std::string_view uri) {
  return is_app(uri) || is_frame_page(uri);
}

bool card_navigation_allowed(FrameKind frame, std::string_view uri, std::string_view page) {
  if (frame == FrameKind::Sub)
    return is_frame_page(uri);
  return !page.empty() && uri.substr(0, uri.find('#')) == page;
}

} // namespace pebblix::shell
