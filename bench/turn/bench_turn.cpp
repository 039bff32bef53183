// The streamed reply through the real client and stream step, against a plain socket reading the
// same bytes from the same fake relay.
//   back to back: events/s and total time against the floor;
//   paced at 2 ms: added latency per chunk = (emit - write) - (raw read - write), median and p99,
//   for the first and the last 100 chunks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "support/fake_relay.hpp"
#include "turn/reply_stream.hpp"

namespace {
using namespace pebblix;
using Clock = std::chrono::steady_clock;
using test::FakeRelay;
using test::RelayReply;

constexpr size_t kChunks = 2000;

// Content pieces of about 15 bytes: two directives, then a page with script arrays. No piece
// ends in a '[' (it would wait for the next piece), so every page piece shows at once.
std::vector<std::string> content_pieces() {
  std::vector<std::string> p = {"[REMEMBER]孩子喜欢太空[/REMEMBER]",
                                "[REMEMBER]偏好蓝色[/REMEMBER]", "<!DOCTYPE html>", "<html><body>"};
  const char* parts[] = {"<p>小木的游戏</p>", "let a=[1,2,3];", "<b>score</b>分数", "x[i]=y[j]+1;",
                         "星星闪闪 stars"};
  while (p.size() < kChunks - 1)
    p.push_back(parts[p.size() % 5]);
  p.push_back("</body></html>");
  return p;
}

std::vector<std::string> wire_pieces() {
  std::vector<std::string> w;
  for (const auto& c : content_pieces())
    w.push_back(test::sse_delta(c));
  w.push_back(test::sse_usage(1200, 30000, 31200));
  w.push_back("data: [DONE]\n\n");
  return w;
}

struct ClientRun {
  Clock::time_point start, end;
  std::vector<Clock::time_point> emits; // one per shown piece, in order
};

ClientRun run_client(FakeRelay& relay, const platform::HttpClient& http) {
  ClientRun run;
  run.emits.reserve(kChunks);
  turn::ReplyStream stream;
  turn::ReplyStream::Emit emit = [&](const turn::StreamChunk&) {
    run.emits.push_back(Clock::now());
  };
  platform::BodySink sink = [&](std::string_view b) { return stream.feed(b, emit); };
  run.start = Clock::now();
  auto r = http.post_stream(relay.url(), "k", "{}", sink);
  run.end = Clock::now();
  if (!r)
    fmt::print(stderr, "client failed: {}\n", r.error().text);
  return run;
}

// The floor: a plain socket, one request, every byte read until the server closes. Records when
// the end of each piece's chunk had been read.
ClientRun run_raw(FakeRelay& relay, const std::vector<std::string>& pieces) {
  ClientRun run;
  std::vector<size_t> ends; // offsets after the header block
  size_t off = 0;
  for (const auto& p : pieces) {
    off += fmt::format("{:x}\r\n", p.size()).size() + p.size() + 2;
    ends.push_back(off);
  }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  run.start = Clock::now();
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return run;
  }
  std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: 2\r\n\r\n{}";
  (void)!::write(s, req.data(), req.size());
  std::string got;
  size_t body_at = std::string::npos, next = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0)
      break;
    auto now = Clock::now();
    got.append(buf, static_cast<size_t>(n));
    if (body_at == std::string::npos) {
      size_t h = got.find("\r\n\r\n");
      if (h == std::string::npos)
        continue;
      body_at = h + 4;
    }
    while (next < ends.size() && got.size() - body_at >= ends[next]) {
      run.emits.push_back(now);
      ++next;
    }
  }
  run.end = Clock::now();
  ::close(s);
  return run;
}

RelayReply reply(const std::vector<std::string>& pieces, test::Millis pause) {
  return RelayReply::sse(pieces, pause);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
  double median, p99;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty())
    return {0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

} // namespace

int main() {
  auto http = *platform::HttpClient::build(std::chrono::seconds(600));
  const auto pieces = wire_pieces();
  const size_t first_shown = 2; // the two directives show nothing

  // Back to back.
  {
    const int rounds = 5;
    std::vector<double> client_ms, raw_ms;
    size_t events = 0;
    for (int i = 0; i < rounds; ++i) {
      FakeRelay relay;
      relay.push(reply(pieces, test::Millis(0)));
      relay.push(reply(pieces, test::Millis(0)));
      auto c = run_client(relay, http);
      auto r = run_raw(relay, pieces);
      client_ms.push_back(ms(c.end - c.start));
      raw_ms.push_back(ms(r.end - r.start));
      events = c.emits.size();
    }
    auto c = stats(client_ms), r = stats(raw_ms);
    fmt::print("back to back: {} chunks, {} events; client {:.2f} ms (median of {}), floor "
               "{:.2f} ms; {:.0f} events/s; client/floor {:.2f}\n",
               pieces.size(), events, c.median, rounds, r.median, events / (c.median / 1000.0),
               c.median / r.median);
  }

  // Paced at 2 ms.
  {
    FakeRelay relay;
    relay.push(reply(pieces, test::Millis(2)));
    auto c = run_client(relay, http);
    auto client_writes = relay.write_times();
    relay.push(reply(pieces, test::Millis(2)));
    auto r = run_raw(relay, pieces);
    auto raw_writes = relay.write_times();
    std::vector<double> added;
    for (size_t k = 0; k < c.emits.size(); ++k) {
      size_t piece = k + first_shown;
      if (piece >= client_writes.size() || piece >= raw_writes.size() || piece >= r.emits.size())
        break;
      double through_client = ms(c.emits[k] - client_writes[piece]);
      double through_socket = ms(r.emits[piece] - raw_writes[piece]);
      added.push_back(through_client - through_socket);
    }
    if (added.size() < 200) {
      fmt::print("paced: only {} chunks measured\n", added.size());
      return 1;
    }
    auto all = stats(added);
    auto first = stats(std::vector<double>(added.begin(), added.begin() + 100));
    auto last = stats(std::vector<double>(added.end() - 100, added.end()));
    fmt::print("paced 2 ms: {} chunks; added latency median {:.3f} ms, p99 {:.3f} ms; first 100: "
               "median {:.3f} p99 {:.3f}; last 100: median {:.3f} p99 {:.3f}\n",
               added.size(), all.median, all.p99, first.median, first.p99, last.median, last.p99);
  }
  return 0;
}
