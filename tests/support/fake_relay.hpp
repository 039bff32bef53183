#pragma once
// A chat-completions relay for tests: a real HTTP server on 127.0.0.1 (ephemeral port) that
// answers each request with the next reply of its script and records what it received.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pebblix::test {

using Millis = std::chrono::milliseconds;

// One step of a streamed body.
struct RelayStep {
  enum class Kind { Bytes, Pause, Hold, Cut };
  Kind kind = Kind::Bytes;
  std::string bytes;
  Millis pause{0};
  size_t times = 1; // Bytes: written this many times (a huge body without holding it)

  static RelayStep data(std::string b) { return {Kind::Bytes, std::move(b), {}}; }
  static RelayStep repeat(std::string b, size_t times) {
    return {Kind::Bytes, std::move(b), {}, times};
  }
  static RelayStep wait(Millis ms) { return {Kind::Pause, {}, ms}; }
  // Waits until FakeRelay::release() lets it pass (a stall when nobody does).
  static RelayStep hold() { return {Kind::Hold, {}, {}}; }
  // Ends the connection without the rest of the body.
  static RelayStep cut() { return {Kind::Cut, {}, {}}; }
};

struct RelayReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  Millis delay_headers{0};         // before the status line
  bool hold_headers = false;       // like RelayStep::hold, before the status line
  bool drop = false;               // close the connection without any answer
  std::optional<std::string> body; // a whole body with its length
  std::vector<RelayStep> steps;    // otherwise a chunked body, step by step

  static RelayReply json(int status, std::string body);
  // An event stream of `pieces`, each sent on its own, `pause` between them.
  static RelayReply sse(std::vector<std::string> pieces, Millis pause = Millis(0));
  static RelayReply dropped();
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers; // names as sent
  std::string body;
  // The first value of a header, compared without case; empty when missing.
  std::string header(const std::string& name) const;
};

// An SSE data line ("data: {json}\n\n") of one content delta, and of a usage report.
std::string sse_delta(const std::string& content);
std::string sse_usage(unsigned prompt, unsigned completion, unsigned total);
// {"choices":[{"message":{"content":…}}]}
std::string chat_reply(const std::string& content);

class FakeRelay {
public:
  FakeRelay();
  // Lets every hold and pause go, then stops the server.
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>/v1/chat/completions
  std::string url() const;

  // Replies are used in order; when they run out, the fallback (a 500 unless set).
  void push(RelayReply r);
  void set_fallback(RelayReply r);
  // Called on the server's thread for each request as it arrives (before its reply).
  void on_request(std::function<void(const RecordedRequest&)> f);

  std::vector<RecordedRequest> requests() const;
  // True once `n` requests arrived within `timeout`.
  bool wait_for_requests(size_t n, Millis timeout = Millis(10000)) const;
  // True once `n` holds in all were reached within `timeout`.
  bool wait_for_holds(size_t n, Millis timeout = Millis(10000)) const;
  // Lets `n` more holds pass (those waiting first).
  void release(size_t n = 1);

  // When each Bytes step of the latest streamed reply had been written to the socket.
  std::vector<std::chrono::steady_clock::time_point> write_times() const;

private:
  struct Server;
  RelayReply next_reply();
  bool pause_for(Millis ms);
  bool hold();
  void serve(const RecordedRequest& req, int remote_port, void* res);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayReply> script_;
  size_t next_ = 0;
  RelayReply fallback_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> on_request_;
  size_t holds_reached_ = 0;
  size_t releases_ = 0;
  size_t holds_passed_ = 0;
  bool stopping_ = false;
  std::vector<std::chrono::steady_clock::time_point> write_times_;
};

} // namespace pebblix::test
