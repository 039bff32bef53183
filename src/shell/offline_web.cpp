#include "shell/offline_web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pebblix::shell {
namespace {

// A port of 127.0.0.1 held by this process and never listened on: a connection to it is
// refused at once, and no one else can take it while the program runs.
std::optional<int> reserve_dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ntohs(a.sin_port); // the descriptor stays open for the program's life
}

} // namespace

bool refuse_network(WebKitWebsiteDataManager* data) {
  static const std::optional<int> dead_port = reserve_dead_port();
  if (!dead_port)
    return false;
  const std::string proxy = fmt::format("http://127.0.0.1:{}", *dead_port);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
  return true;
}

void disable_link_lookahead(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    if (id == "LinkPreconnect" || id == "LinkPreconnectEarlyHints" || id == "LinkDNSPrefetch" ||
        id == "LinkPrefetch")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

} // namespace pebblix::shell
