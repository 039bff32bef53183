/*
 * POSTs JSON through libcurl and returns the reply whole or hands it to a sink piece by piece.
 * Both public calls fill a Transfer and pass it to perform, which drives one easy handle on a
 * multi handle of its own. Curl's callbacks run inside that loop and record in the Transfer what
 * they learn: the header callback settles the status before the body callback relies on it. When
 * the loop ends, perform turns that record and curl's result into a status or an HttpError.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace pebblix::platform {
namespace {

// Null for a code outside the table; http_status_text then prints the number alone, so 418 gives
// "HTTP status 418".
const char* reason_phrase(long status) {
  static constexpr std::pair<long, const char*> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (auto [code, reason] : reasons)
    if (code == status)
      return reason;
  return nullptr;
}

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// What the curl callbacks share with perform during one request. The caller sets either sink or
// body: on_body appends to body whenever sink is null, so one of them must be there.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr; // streaming
  std::string* body = nullptr;    // whole reply
  std::stop_token stop;
  // Set once a final header block is complete; error_at uses it to tell a Send error from a Body
  // error.
  bool headers_done = false;
  long status = 0;
  std::optional<std::string> refused; // why the body's reader ended the transfer
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a header block; an interim 1xx block is followed by the real one.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // With a 100 block followed by a 200 block, the first blank line changes nothing and the
    // second records 200.
    if (code >= 200) {
      t->headers_done = true;
      t->status = code;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is still 0 until on_header has seen a final block. Taking fewer bytes than offered
  // makes curl end the transfer with a write error, which perform reports as the status instead.
  if (!is_success(t->status))
    return 0; // nothing of a failed reply reaches the reader
  std::string_view bytes(data, size * n);
  if (t->sink != nullptr) {
    if (auto taken = (*t->sink)(bytes); !taken) {
      t->refused = std::move(taken.error());
      return 0;
    }
  } else if (bytes.size() > kMaxWholeReplyBytes - t->body->size()) {
    // The subtraction cannot wrap, because body never grows past the limit: with 4194000 bytes
    // held, 304 more fit and 305 are refused.
    t->refused = fmt::format("reply body larger than {} MiB", kMaxWholeReplyBytes >> 20);
    // Swapping with an empty string gives the buffer up at once, where clear() could keep its
    // capacity.
    std::string().swap(*t->body);
    return 0;
  } else {
    t->body->append(bytes);
  }
  return size * n;
}

// A nonzero result makes curl abort the transfer, so a stop is also noticed while
// curl_multi_perform is busy.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpError error_at(const Transfer& t, std::string text) {
  return {t.headers_done ? HttpError::Kind::Body : HttpError::Kind::Send, t.status,
          std::move(text)};
}

HttpError status_error(long status) {
  return {HttpError::Kind::Status, status, http_status_text(status)};
}

// `stall`: none for a reply read whole.
std::expected<long, HttpError> perform(std::chrono::seconds timeout,
                                       std::optional<std::chrono::seconds> stall,
                                       std::string_view url, std::string_view key,
                                       std::string_view json_body, Transfer& t) {
  // Curl sends a header entry as given, so a line break in the key would split the Authorization
  // line in two.
  if (key.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(HttpError{HttpError::Kind::Send, 0, "relay key holds a line break"});
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return std::unexpected(HttpError{HttpError::Kind::Send, 0, "failed to create a curl handle"});
  CURL* e = easy.get();
  t.easy = e;

  // Curl needs a terminated string, which a string_view does not promise.
  std::string url_text(url);
  std::string auth = "Authorization: Bearer ";
  auth.append(key);
  curl_slist* raw = nullptr;
  // "Expect:" with no value removes the header curl may add to larger posts, which would make it
  // wait for a 100 Continue before sending the body.
  for (const char* h : {auth.c_str(), "Content-Type: application/json", "Expect:"})
    raw = curl_slist_append(raw, h);
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  // Starts empty, so that after a failure an empty buffer means curl left no detail and its
  // general text is used.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A relay on this machine is reached directly even when the environment names a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  if (stall) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall->count()));
  }
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // Curl keeps this pointer without copying, so json_body must stay alive until perform returns;
  // the size is passed because the bytes need not end in a NUL.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Curl calls on_progress only when progress reporting is switched on.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return std::unexpected(HttpError{HttpError::Kind::Send, 0, "failed to start the request"});
  CURLcode result = CURLE_OK;
  bool stopped = false;
  {
    CURLM* m = multi.get();
    // Wakes curl_multi_poll from the stopping thread, so a stop need not wait out the 1000 ms. The
    // callback's destructor waits for a running call, and this block ends before the multi handle
    // is freed.
    std::stop_callback wake(t.stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      // Looked at before each round, so a stop requested beforehand sends nothing.
      if (t.stop.stop_requested()) {
        stopped = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc == CURLM_OK && running > 0)
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return std::unexpected(error_at(t, curl_multi_strerror(mc)));
      }
    }
    // The result must be read before the handle is removed, since removal discards its pending
    // message. A stopped transfer has no such message and leaves result at CURLE_OK, hence the
    // separate flag.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
        result = msg->data.result;
    curl_multi_remove_handle(m, e);
  }
  // The order of these checks matters. A 404 with a body also ends in a write error, because
  // on_body refuses it, and a refusal by the sink looks the same to curl; the more exact cause has
  // to be tested first.
  if (t.headers_done && !is_success(t.status))
    return std::unexpected(status_error(t.status));
  if (t.refused)
    return std::unexpected(HttpError{HttpError::Kind::Body, t.status, std::move(*t.refused)});
  if (stopped || result == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(error_at(t, "request stopped"));
  if (result != CURLE_OK)
    return std::unexpected(error_at(t, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status))
    return std::unexpected(status_error(status));
  return status;
}

} // namespace

std::string http_status_text(long status) {
  if (const char* r = reason_phrase(status))
    return fmt::format("HTTP status {} {}", status, r);
  return fmt::format("HTTP status {}", status);
}

std::expected<HttpClient, std::string> HttpClient::build(std::chrono::seconds overall_timeout,
                                                         std::chrono::seconds stream_stall) {
  // A function-local static runs the global set-up once, even with several threads here, and a
  // failure is remembered for later calls.
  static CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    return std::unexpected(curl_easy_strerror(init));
  return HttpClient(overall_timeout, stream_stall);
}

std::expected<HttpReply, HttpError> HttpClient::post_json(std::string_view url,
                                                          std::string_view bearer_key,
                                                          std::string_view json_body,
                                                          std::stop_token stop) const {
  HttpReply reply;
  Transfer t;
  // Points into reply, which stays in place until perform returns; on an error the partial body is
  // dropped with it.
  t.body = &reply.body;
  t.stop = std::move(stop);
  auto r = perform(timeout_, std::nullopt, url, bearer_key, json_body, t);
  if (!r)
    return std::unexpected(std::move(r.error()));
  reply.status = *r;
  return reply;
}

std::expected<long, HttpError> HttpClient::post_stream(std::string_view url,
                                                       std::string_view bearer_key,
                                                       std::string_view json_body,
                                                       const BodySink& sink,
                                                       std::stop_token stop) const {
  Transfer t;
  // The sink is borrowed for this call only and runs on the calling thread, inside perform.
  t.sink = &sink;
  t.stop = std::move(stop);
  return perform(timeout_, stall_, url, bearer_key, json_body, t);
}

} // namespace pebblix::platform
