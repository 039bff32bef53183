#pragma once
// The HTTP client shared by every relay request. libcurl's global state is set up once here;
// each request uses its own easy handle, so the client is safe to share between threads.
#include <chrono>
#include <expected>
#include <string>

namespace pebblix::platform {

class HttpClient {
public:
  // Fails when libcurl cannot be initialised.
  static std::expected<HttpClient, std::string> build(std::chrono::seconds overall_timeout);
  std::chrono::seconds timeout() const { return timeout_; }

private:
  explicit HttpClient(std::chrono::seconds t) : timeout_(t) {}
  std::chrono::seconds timeout_;
};

} // namespace pebblix::platform
