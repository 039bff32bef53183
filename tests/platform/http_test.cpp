#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/http.hpp"
#include "support/fake_relay.hpp"

namespace pebblix::platform {
namespace {
using test::FakeRelay;
using test::RelayReply;
using test::RelayStep;
using Kind = HttpError::Kind;

constexpr const char* kKey = "sekrit-key";

HttpClient client(int seconds = 10) {
  auto c = HttpClient::build(std::chrono::seconds(seconds));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// A port on which nothing listens.
int refused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Collects streamed bytes from the client's thread.
struct Collected {
  std::mutex m;
  std::string bytes;
  BodySink sink() {
    return [this](std::string_view b) -> std::expected<void, std::string> {
      std::lock_guard l(m);
      bytes.append(b);
      return {};
    };
  }
  std::string get() {
    std::lock_guard l(m);
    return bytes;
  }
};

TEST(HttpClient, PostsTheBodyWithBearerKeyAndReadsTheWholeReply) {
  FakeRelay relay;
  relay.push(RelayReply::json(200, R"({"ok":"好"})"));
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"你好\n"}]})";
  auto r = client().post_json(relay.url(), kKey, body);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":"好"})");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Expect"), "");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
  EXPECT_EQ(reqs[0].body, body);
}

struct FailureCase {
  const char* name;
  RelayReply reply;
  Kind kind;
  long status;
  std::string text_has;
};

// Every outcome that is not a 2xx reply, on both kinds of request: the kind, the status and a
// text that never holds the key. A streamed failure never reaches the reader.
TEST(HttpClient, TellsSendStatusAndBodyFailuresApart) {
  RelayReply redirect = RelayReply::json(302, "");
  redirect.headers = {{"Location", "/elsewhere"}};
  RelayReply stall_headers = RelayReply::json(200, "{}");
  stall_headers.hold_headers = true;
  RelayReply stall_body = RelayReply::sse({"data: x\n"});
  stall_body.steps.push_back(RelayStep::hold());
  RelayReply cut = RelayReply::sse({"data: x\n"});
  cut.steps.push_back(RelayStep::cut());
  std::vector<FailureCase> cases = {
      {"unauthorized", RelayReply::json(401, R"({"error":"bad key"})"), Kind::Status, 401,
       "HTTP status 401 Unauthorized"},
      {"server error", RelayReply::json(500, ""), Kind::Status, 500,
       "HTTP status 500 Internal Server Error"},
      {"odd status", RelayReply::json(599, "x"), Kind::Status, 599, "HTTP status 599"},
      {"redirect not followed", redirect, Kind::Status, 302, "HTTP status 302 Found"},
      {"closed unanswered", RelayReply::dropped(), Kind::Send, 0, "Empty reply"},
      {"stall before headers", stall_headers, Kind::Send, 0, "timed out"},
      {"stall mid-body", stall_body, Kind::Body, 200, "timed out"},
      {"cut mid-body", cut, Kind::Body, 200, ""},
  };
  for (bool stream : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " (stream)" : " (whole)"));
      FakeRelay relay;
      relay.push(c.reply);
      Collected got;
      // Only a relay that holds still meets the time-out, and then only after it has sent what
      // it means to send: the relay decides the outcome, never the machine's speed.
      const bool stalls = c.text_has == "timed out";
      HttpClient http = client(stalls ? 4 : 120);
      HttpError err{};
      if (stream) {
        auto r = http.post_stream(relay.url(), kKey, "{}", got.sink());
        ASSERT_FALSE(r);
        err = r.error();
      } else {
        auto r = http.post_json(relay.url(), kKey, "{}");
        ASSERT_FALSE(r);
        err = r.error();
      }
      EXPECT_EQ(err.kind, c.kind) << err.text;
      EXPECT_EQ(err.status, c.status) << err.text;
      EXPECT_NE(err.text.find(c.text_has), std::string::npos) << err.text;
      EXPECT_FALSE(err.text.empty());
      EXPECT_EQ(err.text.find(kKey), std::string::npos) << err.text;
      if (c.kind != Kind::Body) {
        EXPECT_EQ(got.get(), "");
      }
      EXPECT_EQ(relay.requests().size(), 1u);
    }
  }
}

// A whole reply is read up to its bound, with or without a length; one byte more ends the
// transfer as a Body failure. A streamed reader's refusal ends it the same way, with its text.
TEST(HttpClient, WholeRepliesAreBoundedAndAReaderMayRefuse) {
  const std::string at_bound(kMaxWholeReplyBytes, 'x');
  struct Case {
    const char* name;
    RelayReply reply;
    bool read;
  };
  auto chunked = [](const std::string& body, size_t pieces) {
    RelayReply r = RelayReply::json(200, "");
    r.body.reset();
    r.steps = {RelayStep::repeat(body.substr(0, body.size() / pieces), pieces)};
    if (body.size() % pieces != 0)
      r.steps.push_back(RelayStep::data(body.substr(body.size() / pieces * pieces)));
    return r;
  };
  const Case cases[] = {
      {"at the bound", RelayReply::json(200, at_bound), true},
      {"at the bound, chunked", chunked(at_bound, 64), true},
      {"one byte more", RelayReply::json(200, at_bound + "x"), false},
      {"one byte more, chunked", chunked(at_bound + "x", 64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.push(c.reply);
    auto r = client().post_json(relay.url(), kKey, "{}");
    if (c.read) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body.size(), kMaxWholeReplyBytes);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Body);
    EXPECT_EQ(r.error().status, 200);
    EXPECT_EQ(r.error().text, "reply body larger than 4 MiB");
  }

  FakeRelay relay;
  relay.push(chunked(std::string(size_t{64} << 20, 'y'), 1024));
  size_t taken = 0;
  BodySink refusing = [&](std::string_view b) -> std::expected<void, std::string> {
    taken += b.size();
    if (taken > (size_t{1} << 20))
      return std::unexpected("enough");
    return {};
  };
  auto r = client().post_stream(relay.url(), kKey, "{}", refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Body);
  EXPECT_EQ(r.error().text, "enough");
  EXPECT_LT(taken, size_t{2} << 20); // nothing after the refusal
}

TEST(HttpClient, RefusedPortAndForeignSchemesFailToSend) {
  for (std::string url : {"http://127.0.0.1:" + std::to_string(refused_port()) + "/v1",
                          std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    auto r = client().post_json(url, kKey, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Send);
    EXPECT_EQ(r.error().text.find(kKey), std::string::npos);
  }
}

TEST(HttpClient, StreamHandsOverBytesWhileTheReplyIsStillOpen) {
  FakeRelay relay;
  RelayReply r = RelayReply::sse({"data: 1\n", "da"});
  r.steps.push_back(RelayStep::hold());
  r.steps.push_back(RelayStep::data("ta: 2\n"));
  relay.push(r);
  Collected got;
  std::expected<long, HttpError> result;
  std::thread t([&] { result = client().post_stream(relay.url(), kKey, "{}", got.sink()); });
  ASSERT_TRUE(relay.wait_for_holds(1));
  // The bytes before the hold arrive while the fake waits.
  for (int i = 0; i < 1000 && got.get() != "data: 1\nda"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got.get(), "data: 1\nda");
  relay.release();
  t.join();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);
  EXPECT_EQ(got.get(), "data: 1\ndata: 2\n");
}

// A client with the long production time-out still ends at once when its task is stopped,
// before the headers as well as in the body.
TEST(HttpClient, AStopEndsAStalledRequest) {
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body" : "headers");
    FakeRelay relay;
    RelayReply r = RelayReply::sse({"data: 1\n"});
    if (in_body)
      r.steps.push_back(RelayStep::hold());
    else
      r.hold_headers = true;
    relay.push(r);
    std::stop_source stop;
    Collected got;
    std::expected<long, HttpError> result;
    HttpClient http = client(600);
    std::thread t(
        [&] { result = http.post_stream(relay.url(), kKey, "{}", got.sink(), stop.get_token()); });
    ASSERT_TRUE(relay.wait_for_holds(1));
    for (int i = 0; in_body && i < 1000 && got.get().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, in_body ? Kind::Body : Kind::Send);
    EXPECT_EQ(result.error().text, "request stopped");
  }
}

// A streamed reply that trickles slower than a byte a second for the stall limit ends as a
// failed read, long before the relay is done; a reply read whole keeps only the overall
// time-out and outlasts a silence past the stall limit. Both decided by the relay's pauses,
// each several times the limit.
TEST(HttpClient, AStreamThatTricklesSlowerThanTheStallLimitEnds) {
  constexpr size_t kPieces = 10;
  auto http = HttpClient::build(std::chrono::seconds(600), std::chrono::seconds(1));
  ASSERT_TRUE(http);
  {
    FakeRelay relay;
    RelayReply trickle = RelayReply::sse({"d"});
    for (size_t i = 1; i < kPieces; ++i) {
      trickle.steps.push_back(RelayStep::wait(std::chrono::seconds(5)));
      trickle.steps.push_back(RelayStep::data("d"));
    }
    relay.push(trickle);
    Collected got;
    auto r = http->post_stream(relay.url(), kKey, "{}", got.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Body);
    EXPECT_NE(r.error().text.find("too slow"), std::string::npos) << r.error().text;
    EXPECT_LT(got.get().size(), kPieces) << "ended before the relay had sent everything";
  }
  FakeRelay relay;
  RelayReply late = RelayReply::json(200, "{}");
  late.delay_headers = std::chrono::seconds(4);
  relay.push(late);
  auto whole = http->post_json(relay.url(), kKey, "{}");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body, "{}");
}

TEST(HttpClient, AStopBeforeTheRequestSendsNothing) {
  FakeRelay relay;
  relay.push(RelayReply::json(200, "{}"));
  std::stop_source stop;
  stop.request_stop();
  auto r = client().post_json(relay.url(), kKey, "{}", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Send);
}

} // namespace
} // namespace pebblix::platform
