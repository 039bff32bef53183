/*
 * Runs whole direct turns over HTTP against a scripted local relay and checks what they leave
 * behind: the request body, the pieces sent to the sink, the stored messages, the memory file and
 * the log on stderr. A test opens a database, queues the relay's replies in the order they will be
 * asked for, then calls ask(), which builds the turn from the fixture's members. The streamed
 * answer takes the first reply; if a memory flush falls due, it takes the second. Cases within one
 * test share the memory file, but each opens its own database.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/credentials.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_relay.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"
#include "turn/direct_turn.hpp"
#include "works/kv_shim.hpp"
#include "works/work_page.hpp"

namespace pebblix::turn {
namespace {
namespace fs = std::filesystem;
using test::FakeRelay;
using test::RelayReply;
using test::RelayStep;
using test::sse_delta;
using test::sse_usage;

constexpr const char* kKey = "relay-key-xyz";
constexpr const char* kModel = "deepseek/deepseek-v4-pro";
// Closes one brace more than it opens: the last one ends the whole request object, so this piece
// must come last in an expected body.
const std::string kExtra = R"("extra_body":{"chat_template_kwargs":{"enable_thinking":false}}})";

// Collects the events of a turn. The mutex is needed because a test may run the turn on a second
// thread and poll events(), which returns a copy, meanwhile.
class RecordingSink final : public platform::EventSink {
public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard l(m_);
    return events_;
  }
  std::string joined() {
    std::string s;
    // events() takes the lock itself; holding m_ here as well would deadlock, as std::mutex is not
    // recursive.
    for (auto& [name, p] : events())
      s += p["delta"].get<std::string>();
    return s;
  }

private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

template <typename F> std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

std::string json_text(std::string_view s) {
  return Json(s).dump();
}

// Declaration order matters: services is built from creds and clock, and compaction from record,
// so those must be constructed earlier. SetUp removes memory.md so that memory_text() starts out
// empty.
class DirectTurnTest : public ::testing::Test {
protected:
  // A state.db of its own with `stored` messages "m1".."mN" on main.
  void SetUp() override { fs::remove(test::current_home().data_dir() / "memory.md"); }

  // The file name joins the running test's name with `name`, so a test that opens several
  // databases must pass a different name each time. Odd messages are the user's, even ones the
  // assistant's.
  void open_db(int stored, const std::string& name = "db") {
    fs::path db = test::case_db_path(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
    auto s = store::StateStore::open(db, clock);
    ASSERT_TRUE(s) << s.error().full();
    test::add_thread(*s, "main");
    if (stored > 0)
      test::bulk_chain(db, "main", stored);
    store.emplace(std::move(*s));
  }

  // Needs open_db() first, since it dereferences store. Without user_text the prompt itself is
  // stored as the user's message; an empty url stands for the fixture's relay.
  AppResult<DirectAskResult> ask(const std::string& prompt,
                                 const std::optional<std::string>& user_text = std::nullopt,
                                 std::string key = kKey, std::string url = "",
                                 std::stop_token stop = {}) {
    if (url.empty())
      url = relay.url();
    DirectTurn t{Relay{http, url, kModel, key, stop}, *store, compaction, sink, services};
    return run_direct_ask_turn(t, prompt, user_text);
  }

  std::vector<store::MessageRecord> stored() {
    return *store->with([](store::StateStore& s) { return *s.list_messages("main", 1000); });
  }

  std::string memory_text() {
    auto p = test::current_home().data_dir() / "memory.md";
    return fs::exists(p) ? test::read_text(p) : "";
  }

  // The main reply: a directive split across pieces, then a page; usage last.
  static RelayReply page_reply() {
    // The closing tag is cut in the middle, "[/REM" then "EMBER]", so it can be recognised only by
    // carrying text over to the next piece.
    return RelayReply::sse({sse_delta("[REMEMBER]孩子喜欢恐龙[/REM"),
                            sse_delta("EMBER]\n<!DOCTYPE html><html><head></head>"),
                            sse_delta("<body>恐龙🦖</body></html>"), sse_usage(11, 22, 33),
                            "data: [DONE]\n\n"});
  }
  static constexpr const char* kVisible =
      "\n<!DOCTYPE html><html><head></head><body>恐龙🦖</body></html>";

  platform::FixedClock clock{platform::from_unix_seconds(1740821400)};
  platform::MemoryCredentialStore creds;
  memory::Services services{creds, clock, pebblix::test::current_home().paths()};
  FakeRelay relay;
  // This one-second limit makes the stall case fail quickly. Tests that hold the relay for longer
  // put another client in its place.
  platform::HttpClient http = *platform::HttpClient::build(std::chrono::seconds(1));
  std::optional<platform::Guarded<store::StateStore>> store;
  platform::Guarded<SavedSummary> record;
  Compaction compaction{record, summary_path(test::current_home().data_dir())};
  RecordingSink sink;
};

TEST_F(DirectTurnTest, StreamsAppliesStoresAndAnswers) {
  open_db(2);
  relay.push(page_reply());
  AppResult<DirectAskResult> r;
  std::string log = stderr_of([&] { r = ask("做个恐龙游戏", std::string("")); });
  ASSERT_TRUE(r) << r.error().display();

  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  // Compared as text, not as parsed JSON, so the order of the keys is fixed as well.
  EXPECT_EQ(reqs[0].body, std::string(R"({"model":"deepseek/deepseek-v4-pro","messages":[)") +
                              R"({"role":"system","content":)" + json_text(direct_turn_persona) +
                              R"(},{"role":"user","content":"m1"},)"
                              R"({"role":"assistant","content":"m2"},)"
                              R"({"role":"user","content":"做个恐龙游戏"}],)"
                              R"("stream":true,"temperature":0.8,)" +
                              kExtra);

  // Nothing of the directive on screen; the pieces join to the stored reply.
  auto events = sink.events();
  ASSERT_FALSE(events.empty());
  for (auto& [name, payload] : events) {
    EXPECT_EQ(name, "ask_progress");
    EXPECT_EQ(payload.begin().key(), "char_count");
    // A leaked fragment such as "[/REM" would not be found by this search; comparing the joined
    // pieces with kVisible below covers that.
    EXPECT_EQ(payload["delta"].get<std::string>().find("REMEMBER"), std::string::npos);
  }
  EXPECT_EQ(sink.joined(), kVisible);
  // The count is in Unicode scalars, not bytes: 恐龙🦖 adds 3, though it takes 10 bytes in UTF-8. The
  // last event carries the total for the visible reply.
  EXPECT_EQ(events.back().second["char_count"], platform::scalar_count(kVisible));

  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(msgs[2].content, ""); // userText "" is stored as given; the model got the prompt
  EXPECT_EQ(msgs[3].role, "assistant");
  EXPECT_EQ(msgs[3].content, kVisible);
  EXPECT_NE(memory_text().find("孩子喜欢恐龙"), std::string::npos);
  EXPECT_NE(log.find("→ memory: 这一轮记了 1 条新事实\n"), std::string::npos) << log;

  EXPECT_NE(r->html.find(works::kShimMarker), std::string::npos);
  EXPECT_NE(r->html.find("<body>恐龙🦖</body>"), std::string::npos);
  EXPECT_EQ(r->html, works::inject_csp_and_kv_shim(works::extract_html_document(kVisible), "{}"));
  EXPECT_EQ(r->history_count, 4u);
  EXPECT_EQ(r->tokens, (TokenCounts{11, 22, 33}));
}

TEST_F(DirectTurnTest, PiecesArriveWhileTheRelayIsStillWriting) {
  open_db(0);
  RelayReply reply = RelayReply::sse({sse_delta("<!DOCTYPE html><html>")});
  reply.steps.push_back(RelayStep::hold());
  reply.steps.push_back(RelayStep::data(sse_delta("</html>")));
  relay.push(reply);
  // The relay stays held while the sink is polled, for up to 2000 × 5 ms = 10 s, so the fixture's
  // one-second client could give up too early.
  http = *platform::HttpClient::build(std::chrono::seconds(60));
  AppResult<DirectAskResult> r;
  std::thread t([&] { r = ask("hi"); });
  ASSERT_TRUE(relay.wait_for_holds(1));
  // A reached hold shows that the relay has written the piece, not that the client has read it
  // yet, hence the polling.
  for (int i = 0; i < 2000 && sink.events().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sink.joined(), "<!DOCTYPE html><html>");
  relay.release();
  t.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sink.joined(), "<!DOCTYPE html><html></html>");
  EXPECT_EQ(stored().size(), 2u); // "hi" when no userText, and the reply
  EXPECT_EQ(stored()[0].content, "hi");
}

TEST_F(DirectTurnTest, FailuresStoreNothingAndNeverShowTheKey) {
  RelayReply cut = RelayReply::sse({sse_delta("<html>")});
  cut.steps.push_back(RelayStep::cut());
  RelayReply stall = RelayReply::sse({sse_delta("<html>")});
  stall.steps.push_back(RelayStep::hold());
  int refused = 0;
  {
    // The relay is destroyed at the end of this block while its port number is kept, so a
    // connection to that port is refused.
    FakeRelay gone;
    refused = gone.port();
  }
  struct Case {
    const char* name;
    std::optional<RelayReply> reply;
    std::string key;
    std::string url;
    Json error_prefix; // the JSON form, Deepseek texts by prefix
  };
  std::vector<Case> cases = {
      {"no key", std::nullopt, "", "", Json("NoApiKey")},
      {"refused", std::nullopt, kKey, "http://127.0.0.1:" + std::to_string(refused) + "/v1",
       "网络错误: "},
      {"closed unanswered", RelayReply::dropped(), kKey, "", "网络错误: "},
      {"unauthorized", RelayReply::json(401, R"({"error":"bad"})"), kKey, "",
       "API 错误: HTTP status 401 Unauthorized"},
      {"cut", cut, kKey, "", "流读取失败: "},
      {"stall", stall, kKey, "", "流读取失败: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_db(2, c.name);
    if (c.reply)
      relay.push(*c.reply);
    // The relay is shared by the cases, so the one without a key compares with this count to show
    // that it sent no request.
    size_t before = relay.requests().size();
    AppResult<DirectAskResult> r;
    std::string log = stderr_of([&] { r = ask("做个游戏", std::nullopt, c.key, c.url); });
    ASSERT_FALSE(r);
    Json err = r.error().to_json();
    if (c.error_prefix.is_string() && c.error_prefix == "NoApiKey") {
      EXPECT_EQ(err, c.error_prefix);
      EXPECT_EQ(relay.requests().size(), before);
    } else {
      ASSERT_TRUE(err.contains("Deepseek")) << err.dump();
      std::string text = err["Deepseek"];
      EXPECT_TRUE(text.starts_with(c.error_prefix.get<std::string>())) << text;
      EXPECT_EQ(text.find(kKey), std::string::npos);
    }
    EXPECT_EQ(log.find(kKey), std::string::npos) << log;
    // Not even the user's message is kept, also when part of the reply had already been streamed.
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(memory_text(), "");
  }
}

// A stop ends a silent relay's turn at once, before its headers as well as in its body: the
// turn is cancelled and nothing of it is kept. A relay that trickles slower than a byte a second
// for the stall limit ends the turn as a failed read.
TEST_F(DirectTurnTest, AStopOrATrickleEndsTheTurnAndNothingIsKept) {
  // The first limit, 600 s, is far longer than the trickle's ten waits of 5 s, 50 s in all, so
  // that case must be ended by the second.
  http = *platform::HttpClient::build(std::chrono::seconds(600), std::chrono::seconds(1));
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body" : "headers");
    open_db(2, in_body ? "body" : "headers");
    // In the body case the directive is complete before the hold, so the empty memory file shows
    // that facts wait for the end of the reply.
    RelayReply silent = RelayReply::sse({sse_delta("[REMEMBER]孩子喜欢恐龙[/REMEMBER]<html>")});
    if (in_body)
      silent.steps.push_back(RelayStep::hold());
    else
      silent.hold_headers = true;
    relay.push(silent);
    std::stop_source stop;
    AppResult<DirectAskResult> r;
    std::thread t([&] { r = ask("x", std::nullopt, kKey, "", stop.get_token()); });
    // The relay counts holds over its lifetime: the header case makes the first, and the body
    // case, which runs next, waits for the second.
    ASSERT_TRUE(relay.wait_for_holds(in_body ? 2 : 1));
    stop.request_stop();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::deepseek("CANCELLED: 用户取消"));
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(memory_text(), "");
  }

  open_db(2, "trickle");
  RelayReply trickle = RelayReply::sse({sse_delta("<html>")});
  for (int i = 0; i < 10; ++i) {
    trickle.steps.push_back(RelayStep::wait(std::chrono::seconds(5)));
    trickle.steps.push_back(RelayStep::data(" "));
  }
  relay.push(trickle);
  auto r = ask("x");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), AppError::Kind::Deepseek);
  EXPECT_TRUE(r.error().text().starts_with("流读取失败: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("too slow"), std::string::npos) << r.error().text();
  EXPECT_EQ(stored().size(), 2u);
}

// The flush runs when the user turn ⌊C/2⌋ + 1 is a multiple of five, C counted on the whole chain
// (beyond the 500 that are loaded).
TEST_F(DirectTurnTest, FlushEveryFifthUserTurn) {
  // Worked out, 8 and 9 give turn 5, 10 and 11 give turn 6, 508 gives 255 and 510 gives 256.
  // Counting only the 500 loaded messages would give 251 for 508 and miss its flush.
  const std::pair<int, bool> cases[] = {{8, true},   {9, true},   {10, false},
                                        {11, false}, {508, true}, {510, false}};
  for (auto [count, flushes] : cases) {
    SCOPED_TRACE(count);
    // Each case has its own relay, because a case without a flush leaves its second reply unused,
    // and a shared relay would serve that to the next case.
    FakeRelay fake;
    open_db(count, "flush" + std::to_string(count));
    fake.push(page_reply());
    // The number makes the fact new in each case; memory is not cleared between them, and
    // duplicates are not counted.
    std::string fact = "孩子喜欢第 " + std::to_string(count) + " 种蓝色";
    fake.push(RelayReply::json(200, test::chat_reply("[REMEMBER]" + fact + "[/REMEMBER]\nNONE")));
    AppResult<DirectAskResult> r;
    std::string log = stderr_of([&] { r = ask("再来", std::nullopt, kKey, fake.url()); });
    ASSERT_TRUE(r) << r.error().display();
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), flushes ? 2u : 1u);
    // The new pair is included, up to the limit: 8 gives 10, while 508 and 510 both give 500.
    EXPECT_EQ(r->history_count, static_cast<uint64_t>(std::min(count + 2, 500)));
    if (!flushes) {
      EXPECT_EQ(log.find("flush"), std::string::npos) << log;
      continue;
    }
    int n = count / 2 + 1;
    EXPECT_NE(log.find("→ flush: user 第 " + std::to_string(n) + " 轮, 跑记忆 flush sub-turn\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("→ flush: 抽并写入 1 条新事实 (去重后)\n"), std::string::npos) << log;
    EXPECT_NE(memory_text().find(fact), std::string::npos);
    Json flush = Json::parse(reqs[1].body);
    // The four extra messages are the system prompt, the new prompt, the reply and the flush
    // instruction: 13 for a count of 9, 504 for 508.
    EXPECT_EQ(flush["messages"].size(), std::min(count, 500) + 4u);
    // An odd count ends the chain with the user's m9, so the body must carry two user messages in
    // a row.
    if (count == 9) {
      std::string want = R"({"model":"deepseek/deepseek-v4-pro","messages":[)"
                         R"({"role":"system","content":)" +
                         json_text(flush_system_prompt) + "},";
      for (int i = 1; i <= 9; ++i)
        want += std::string(R"({"role":")") + (i % 2 ? "user" : "assistant") + R"(","content":"m)" +
                std::to_string(i) + R"("},)";
      want += R"({"role":"user","content":"再来"},{"role":"assistant","content":)" +
              json_text(kVisible) + R"(},{"role":"user","content":)" +
              json_text(flush_instruction) + R"(}],"stream":false,"temperature":0.3,)" + kExtra;
      EXPECT_EQ(reqs[1].body, want);
    }
  }
}

TEST_F(DirectTurnTest, AFailedFlushIsLoggedAndTheAnswerStands) {
  // A bad status or an unparsable body is a failed flush; NONE or an empty list of choices is a
  // flush that found no facts. The parse case gives just the start of its line, as the parser's
  // own message follows.
  const std::pair<RelayReply, std::string> cases[] = {
      {RelayReply::json(500, "{}"),
       "⚠️ flush 失败: 调 DeepSeek 失败: flush API 错误: HTTP "
       "status 500 Internal Server Error, "
       "静默降级\n"},
      {RelayReply::json(200, "<html>oops"),
       "⚠️ flush 失败: 调 DeepSeek 失败: flush JSON 解析: "},
      {RelayReply::json(200, test::chat_reply("NONE")), "→ flush: 抽并写入 0 条新事实 (去重后)\n"},
      {RelayReply::json(200, R"({"choices":[]})"), "→ flush: 抽并写入 0 条新事实 (去重后)\n"},
  };
  int i = 0;
  for (const auto& [reply, line] : cases) {
    SCOPED_TRACE(line);
    open_db(8, "f" + std::to_string(i++));
    relay.push(page_reply());
    relay.push(reply);
    AppResult<DirectAskResult> r;
    std::string log = stderr_of([&] { r = ask("再来"); });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(r->history_count, 10u);
    EXPECT_EQ(r->tokens, (TokenCounts{11, 22, 33}));
  }
}

// A relay sending 300 MB: a stream of deltas, one line without end, or a flush reply read whole.
// Each is cut off at its bound, with the failed-read error the turn gives, nothing of it stored,
// and the peak resident memory stays within 64 MiB of what it was before.
TEST_F(DirectTurnTest, AHostileReplyEndsAtItsBoundWithinBoundedMemory) {
  // Peak resident memory is a high-water mark of the whole process, which earlier tests may
  // already have raised. When this returns true, nothing is left to measure here.
  if (test::measured_in_child())
    return;
  constexpr size_t kHostile = size_t{300} << 20;
  const std::string block(size_t{64} << 10, 'a');
  const size_t times = kHostile / block.size();
  auto stream_of = [](std::vector<RelayStep> steps) {
    RelayReply r = RelayReply::sse({});
    r.steps = std::move(steps);
    return r;
  };
  struct Case {
    const char* name;
    RelayReply main;
    std::optional<RelayReply> flush;
    std::string error; // the Deepseek text of the turn; empty: the turn answers
    std::string log;   // a line the run writes
  };
  // Read to its end this would be valid JSON, so the flush fails on size and not on syntax.
  RelayReply whole;
  whole.steps = {RelayStep::data(R"({"choices":[{"message":{"content":")"),
                 RelayStep::repeat(block, times), RelayStep::data(R"("}}]})")};
  // The first two cases reach different bounds. A delta line is little over 64 KiB, below the line
  // bound, so the text adds up until the 65th block passes 4 MiB. The second case has no line
  // break and passes 1 MiB within a single line.
  const std::vector<Case> cases = {
      {"deltas", stream_of({RelayStep::repeat(sse_delta(block), times)}), std::nullopt,
       "流读取失败: reply text longer than 4 MiB", ""},
      {"one line",
       stream_of({RelayStep::data(R"(data: {"choices":[{"delta":{"content":")"),
                  RelayStep::repeat(block, times)}),
       std::nullopt, "流读取失败: reply line longer than 1 MiB", ""},
      {"flush", page_reply(), whole, "",
       "⚠️ flush 失败: 调 DeepSeek 失败: flush 响应读取: reply body larger than 4 "
       "MiB, "
       "静默降级\n"},
  };
  http = *platform::HttpClient::build(std::chrono::seconds(120));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight stored messages make this the fifth user turn, so a flush is due, which the third case
    // needs.
    open_db(8, c.name);
    relay.push(c.main);
    if (c.flush)
      relay.push(*c.flush);
    AppResult<DirectAskResult> r;
    std::string log;
    size_t rise = test::peak_rise_of([&] { log = stderr_of([&] { r = ask("再来"); }); });
    EXPECT_LT(rise, size_t{64} << 20) << "peak rose by " << (rise >> 20) << " MiB";
    std::cerr << c.name << ": peak resident rose by " << (rise >> 10) << " KiB\n";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(stored().size(), 10u);
      EXPECT_EQ(memory_text().find("aaaa"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_json(), (Json{{"Deepseek", c.error}}));
      EXPECT_EQ(stored().size(), 8u);
      EXPECT_EQ(memory_text(), "");
    }
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// A turn that reuses a summary sends every message after the summarised head.
TEST_F(DirectTurnTest, ReusedSummaryLeavesNoHole) {
  ::setenv("PEBBLIX_TOKEN_THRESHOLD", "0", 1);
  (void)record.with([](SavedSummary& s) { s = SavedSummary{40, "stored block", 4}; });
  open_db(42);
  relay.push(page_reply());
  auto r = ask("继续");
  ::unsetenv("PEBBLIX_TOKEN_THRESHOLD");
  // The variable is cleared before this ASSERT, which on failure would return and leave the
  // threshold of 0 to later tests.
  ASSERT_TRUE(r) << r.error().display();
  // A single request means that the saved block was reused, not written anew, and that no flush
  // ran: 42 / 2 + 1 = 22 is no multiple of five.
  ASSERT_EQ(relay.requests().size(), 1u);
  Json sent = Json::parse(relay.requests()[0].body);
  std::vector<std::string> contents;
  for (auto& m : sent["messages"])
    contents.push_back(m["content"]);
  // The ten are the persona, the block, m36 to m42 and the new prompt.
  ASSERT_EQ(contents.size(), 10u);
  EXPECT_EQ(sent["messages"][1], Json({{"role", "system"}, {"content", "stored block"}}));
  EXPECT_EQ(std::vector<std::string>(contents.begin() + 2, contents.end() - 1),
            test::range(36, 42));
  EXPECT_EQ(contents.back(), "继续");
}

} // namespace
} // namespace pebblix::turn
