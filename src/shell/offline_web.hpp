#pragma once
// Keeps the program's web views off the network: the window's page and its works, and the share
// cards, are served by the program's own schemes and never need it.
#include <webkit2/webkit2.h>

namespace pebblix::shell {

// Sends every request of the data manager's web processes to a proxy on 127.0.0.1 that refuses
// it at once, whatever let the request through a page's policy. False when no such address could
// be held.
[[nodiscard]] bool refuse_network(WebKitWebsiteDataManager* data);

// Turns off the connections and name lookups that a page's links ask for ahead of time
// (preconnect, DNS prefetch, prefetch): they are made outside the page's policy, and a lookup
// goes around the proxy.
void disable_link_lookahead(WebKitSettings* settings);

} // namespace pebblix::shell
