#include "platform/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace pebblix::platform {

std::expected<HttpClient, std::string> HttpClient::build(std::chrono::seconds overall_timeout) {
  static CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    return std::unexpected(curl_easy_strerror(init));
  return HttpClient(overall_timeout);
}

} // namespace pebblix::platform
