#pragma once
// The HTTP client shared by every relay request. libcurl's global state is set up once here;
// each request uses its own easy handle, so the client is safe to share between threads.
// Nothing here writes a line, and no text it returns holds a header or the key.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace pebblix::platform {

struct HttpError {
  enum class Kind {
    Send,   // before the status line and headers arrived (time-out and stop included)
    Status, // the reply's status is not 2xx
    Body,   // after the headers, while the body was read (time-out and stop included)
  };
  Kind kind;
  long status = 0; // the reply's status when known
  std::string text;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Body bytes as they arrive, in order; only ever called after a 2xx status. An error ends the
// transfer at once: the request fails as a Body error with that text.
using BodySink = std::function<std::expected<void, std::string>(std::string_view bytes)>;

// The most a reply read whole may hold. Every such reply (a summary, a memory flush, the
// dream's records) is far smaller; a larger one is refused while it arrives, so a hostile or
// broken relay cannot make the program hold gigabytes.
inline constexpr size_t kMaxWholeReplyBytes = size_t{4} << 20;

// A streamed reply sends as it goes: one that brings less than a byte a second for this long
// has stalled, and ends as a failed read long before the overall time-out. A reply read whole
// sends nothing until the model has finished, so it keeps only the overall time-out.
inline constexpr std::chrono::seconds kStreamStallLimit{60};

class HttpClient {
public:
  // Fails when libcurl cannot be initialised. `stream_stall` is how long a streamed reply may
  // bring less than a byte a second (tests shorten it).
  [[nodiscard]] static std::expected<HttpClient, std::string>
  build(std::chrono::seconds overall_timeout,
        std::chrono::seconds stream_stall = kStreamStallLimit);
  std::chrono::seconds timeout() const { return timeout_; }

  // POSTs `json_body` with the bearer key and reads the whole 2xx reply. A stop aborts the
  // transfer at once. Redirects are not followed: a 3xx is a status error. A reply past
  // kMaxWholeReplyBytes ends the transfer as a Body error, its bytes freed.
  std::expected<HttpReply, HttpError> post_json(std::string_view url, std::string_view bearer_key,
                                                std::string_view json_body,
                                                std::stop_token stop = {}) const;
  // The same, handing the body to `sink` while it arrives; the result is the status. Less than a
  // byte a second for the stall limit ends it like the time-out does.
  std::expected<long, HttpError> post_stream(std::string_view url, std::string_view bearer_key,
                                             std::string_view json_body, const BodySink& sink,
                                             std::stop_token stop = {}) const;

private:
  HttpClient(std::chrono::seconds t, std::chrono::seconds stall) : timeout_(t), stall_(stall) {}
  std::chrono::seconds timeout_;
  std::chrono::seconds stall_;
};

// "HTTP status 401 Unauthorized" (the code alone when it has no standard reason).
std::string http_status_text(long status);

} // namespace pebblix::platform
