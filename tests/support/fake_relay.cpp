/*
 * Runs a scripted HTTP server on a thread of its own and lets the test thread steer it through
 * shared state. The server's handler copies a request into a record and hands it to serve(), which
 * stores it, runs the test's hook, takes the next scripted reply and sends it whole or step by
 * step. One mutex guards the script, the records and the hold counters, and one condition variable
 * wakes both sides. Shutdown raises a flag first, so that handlers blocked in a hold or pause can
 * end.
 */
#include "support/fake_relay.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <strings.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pebblix::test {
namespace {

// Gives -1 for a descriptor that is no socket, is not connected (when the peer is asked for) or is
// not IPv4, so the caller can probe every descriptor blindly.
int socket_port(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

// cpp-httplib always answers; to close a connection unanswered, find its socket by the two ports
// and shut it down under the server's feet (its write then fails and it drops the connection).
void drop_connection(int local_port, int remote_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr)
    return;
  while (dirent* e = ::readdir(d)) {
    // "." and ".." turn into 0 here, so the check below skips them along with the standard three;
    // the directory's own descriptor is skipped too.
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(d))
      continue;
    // Both ports must match in this order. A client in the same process has the same pair swapped,
    // and the listening socket has no peer, so neither is shut down.
    if (socket_port(fd, false) == local_port && socket_port(fd, true) == remote_port)
      ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

} // namespace

struct FakeRelay::Server {
  httplib::Server http;
};

RelayReply RelayReply::json(int status, std::string body) {
  RelayReply r;
  r.status = status;
  // A set body, even an empty one, makes serve() send it whole and ignore any steps.
  r.body = std::move(body);
  return r;
}

RelayReply RelayReply::sse(std::vector<std::string> pieces, Millis pause) {
  RelayReply r;
  r.content_type = "text/event-stream";
  for (auto& p : pieces) {
    // Pauses go only between pieces: three pieces with a 20 ms pause give five steps, data, wait,
    // data, wait, data.
    if (!r.steps.empty() && pause.count() > 0)
      r.steps.push_back(RelayStep::wait(pause));
    r.steps.push_back(RelayStep::data(std::move(p)));
  }
  return r;
}

RelayReply RelayReply::dropped() {
  RelayReply r;
  r.drop = true;
  return r;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return {};
}

std::string sse_delta(const std::string& content) {
  nlohmann::ordered_json j = {{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
  // The blank line ends the event. dump() throws when the content is not valid UTF-8.
  return "data: " + j.dump() + "\n\n";
}

std::string sse_usage(unsigned prompt, unsigned completion, unsigned total) {
  nlohmann::ordered_json j = {
      {"choices", nlohmann::ordered_json::array()},
      {"usage",
       {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}}}};
  return "data: " + j.dump() + "\n\n";
}

std::string chat_reply(const std::string& content) {
  nlohmann::ordered_json j = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return j.dump();
}

FakeRelay::FakeRelay() : server_(std::make_unique<Server>()) {
  fallback_ = RelayReply::json(500, R"({"error":"fake relay: no scripted reply"})");
  auto& http = server_->http;
  http.set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // One request per connection, so stopping never waits for an idle keep-alive.
  http.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers)
      rec.headers.emplace(k, v);
    serve(rec, req.remote_port, &res);
  };
  http.Post(".*", handler);
  http.Get(".*", handler);
  // Binding before the thread starts means the port is known, and url() valid, once the
  // constructor returns.
  port_ = http.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
  // stop() is a no-op until the server runs, and would leave the thread listening for ever.
  while (!http.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRelay::~FakeRelay() {
  {
    // The flag must be up before the join: a handler waiting in hold() has no timeout and would
    // keep the server thread from ending.
    std::lock_guard l(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->http.stop();
  if (thread_.joinable())
    thread_.join();
}

std::string FakeRelay::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
}

void FakeRelay::push(RelayReply r) {
  std::lock_guard l(mutex_);
  script_.push_back(std::move(r));
}

void FakeRelay::set_fallback(RelayReply r) {
  std::lock_guard l(mutex_);
  fallback_ = std::move(r);
}

void FakeRelay::on_request(std::function<void(const RecordedRequest&)> f) {
  std::lock_guard l(mutex_);
  on_request_ = std::move(f);
}

RelayReply FakeRelay::next_reply() {
  std::lock_guard l(mutex_);
  // Replies stay in the script after use and only the index moves, so a push() after the script
  // ran out is served next, ahead of the fallback.
  if (next_ < script_.size())
    return script_[next_++];
  return fallback_;
}

std::vector<RecordedRequest> FakeRelay::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

bool FakeRelay::wait_for_requests(size_t n, Millis timeout) const {
  std::unique_lock l(mutex_);
  // Counts every request since construction, so a test waiting for a second one passes 2, not 1.
  return changed_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

bool FakeRelay::wait_for_holds(size_t n, Millis timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return holds_reached_ >= n; });
}

void FakeRelay::release(size_t n) {
  {
    std::lock_guard l(mutex_);
    releases_ += n;
  }
  changed_.notify_all();
}

std::vector<std::chrono::steady_clock::time_point> FakeRelay::write_times() const {
  std::lock_guard l(mutex_);
  return write_times_;
}

bool FakeRelay::pause_for(Millis ms) {
  std::unique_lock l(mutex_);
  // The predicate is checked again at each wake, so notifications for requests or releases don't
  // shorten the pause. False means the relay is stopping.
  return !changed_.wait_for(l, ms, [&] { return stopping_; });
}

bool FakeRelay::hold() {
  std::unique_lock l(mutex_);
  ++holds_reached_;
  changed_.notify_all();
  // Releases are counted, not signalled, so one given early is kept: after release(2), the next
  // two holds pass at once (2 > 0, then 2 > 1) and a third waits.
  changed_.wait(l, [&] { return stopping_ || releases_ > holds_passed_; });
  if (stopping_)
    return false;
  ++holds_passed_;
  return true;
}

void FakeRelay::serve(const RecordedRequest& req, int remote_port, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard l(mutex_);
    requests_.push_back(req);
    // The hook is copied and called without the lock, since it may call methods that take the same
    // mutex. It runs before next_reply(), so a reply it pushes can already serve this request.
    hook = on_request_;
  }
  changed_.notify_all();
  if (hook)
    hook(req);
  RelayReply r = next_reply();
  if (r.delay_headers.count() > 0 && !pause_for(r.delay_headers))
    return;
  if (r.hold_headers && !hold())
    return;
  if (r.drop) {
    drop_connection(port_, remote_port);
    return;
  }
  res.status = r.status;
  for (const auto& [k, v] : r.headers)
    res.set_header(k, v);
  if (r.body) {
    res.set_content(*r.body, r.content_type);
    return;
  }
  {
    std::lock_guard l(mutex_);
    // Cleared only for a streamed reply, so the times of the last stream survive later whole-body
    // replies.
    write_times_.clear();
    write_times_.reserve(r.steps.size());
  }
  // The provider runs after serve() has returned, so it shares ownership of the steps instead of
  // referring to the local reply.
  auto steps = std::make_shared<std::vector<RelayStep>>(std::move(r.steps));
  res.set_chunked_content_provider(r.content_type, [this, steps](size_t, httplib::DataSink& sink) {
    for (const auto& s : *steps) {
      switch (s.kind) {
      case RelayStep::Kind::Bytes: {
        for (size_t i = 0; i < s.times; ++i)
          if (!sink.write(s.bytes.data(), s.bytes.size()))
            return false;
        // Taken before locking, so a wait for the mutex doesn't count. A repeated step gets one
        // time, after its last write.
        auto now = std::chrono::steady_clock::now();
        std::lock_guard l(mutex_);
        write_times_.push_back(now);
        break;
      }
      case RelayStep::Kind::Pause:
        if (!pause_for(s.pause))
          return false;
        break;
      case RelayStep::Kind::Hold:
        if (!hold())
          return false;
        break;
      case RelayStep::Kind::Cut:
        // Returning false without done() leaves out the final chunk, so the client sees a body
        // that broke off.
        return false;
      }
    }
    sink.done();
    return true;
  });
}

} // namespace pebblix::test
