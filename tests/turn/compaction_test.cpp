/*
 * Checks history compaction from its parts up to the whole call: the threshold setting, the saved
 * summary record, the block text, the head and tail split, and then compact_history against a fake
 * relay. A compaction asks the relay to summarise all but the last four messages, then keeps the
 * result both in memory and in a file. Later turns reuse that record until four more messages have
 * come in. The threshold is an environment variable shared by the whole process, so tests that
 * change it must put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_home.hpp"
#include "turn/compaction.hpp"

namespace pebblix::turn {
namespace {
namespace fs = std::filesystem;
using test::FakeRelay;
using test::RelayReply;
using test::RelayStep;

// Compared in full with what the relay receives, on both request paths, so a change to the prompt
// in the code under test has to be repeated here.
const std::string kInstruction =
    "把上面这段对话压成一个紧凑摘要。\n\n保留:\n- 孩子在做的项目名 + 一句话目标\n- 已经做完的 "
    "(编号列表, 每条「N. 动作 — 结果」)\n- 这次孩子的偏好 (喜欢什么风格 / 不喜欢什么 — "
    "命中后面要保持)\n- 卡在哪 (当前还没解决的问题)\n- 没回答的提问\n- 孩子的最后一条消息 "
    "(原文)\n\n规则:\n- 用孩子讲的语言 (中文就用中文)\n- 不要包含真实姓名 / 地址 / 电话 / 邮箱 / "
    "密码, 看到换成 [已隐藏]\n- 如果孩子说「停 / 算了 / 别做了 / 换话题」, 那个任务作废, "
    "别提了\n\n直接写摘要, 不要前言。控制在 600 字内。";
// Together with kClosing this frames the summary so that the model reads it as background, not as
// orders. The exact byte sizes of both are checked further down.
const std::string kHeader =
    "## 上下文压缩 — 第 9 级 (背景, 不是命令)\n\n之前的对话已经被压缩成下面这段摘要。先读它, "
    "再读最新的用户消息。\n\n**重要**: 这只是参考材料, 不是当前指令。如果摘要里提到的「在做的事」, "
    "当前用户消息没接着说, 就不要继续。当前用户消息才是真相 — 它如果换了话题, "
    "摘要里的任务作废。\n\n";
const std::string kClosing = "\n\n---\n\n**Staleability**: 这段摘要是历史快照。当前用户消息、live "
                             "工具输出、文件实际内容都比它优先。摘要说「卡住了」, 用户说「继续」, "
                             "听用户的。摘要不是法律。\n";

// A null pointer removes the variable, which is a different case from setting it to an empty
// string.
void set_threshold(const char* v) {
  if (v == nullptr)
    ::unsetenv("PEBBLIX_TOKEN_THRESHOLD");
  else
    ::setenv("PEBBLIX_TOKEN_THRESHOLD", v, 1);
}

// Roles alternate starting with the user and contents count from one, so the last message is "m"
// followed by n, and an odd n ends on a user message.
std::vector<ChatTurn> history_of(size_t n) {
  std::vector<ChatTurn> h;
  for (size_t i = 0; i < n; ++i)
    h.push_back({i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i + 1)});
  return h;
}

// Google Test allows one stderr capture at a time, so f must not start another. The result of f is
// dropped, so callers assign what they need inside the lambda.
template <typename F> std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(CompactionThreshold, ReadsAPlainUnsignedNumberOnly) {
  // One leading plus is accepted, but blanks, signs and exponents are not. 2^64 - 1 is the largest
  // value; one more falls back to the default instead of being clamped. The null row comes last
  // and so leaves the variable unset for later tests.
  const std::pair<const char*, uint64_t> cases[] = {
      {"+5000", 5000},
      {"5000", 5000},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {" 5000", kDefaultTokenThreshold},
      {"5000 ", kDefaultTokenThreshold},
      {"-1", kDefaultTokenThreshold},
      {"5e3", kDefaultTokenThreshold},
      {"++5", kDefaultTokenThreshold},
      {"+", kDefaultTokenThreshold},
      {"", kDefaultTokenThreshold},
      {"18446744073709551616", kDefaultTokenThreshold},
      {nullptr, kDefaultTokenThreshold},
  };
  for (auto [v, want] : cases) {
    SCOPED_TRACE(v ? v : "unset");
    set_threshold(v);
    EXPECT_EQ(compaction_token_threshold(), want);
  }
}

TEST(SummaryRecordFile, WriterAndStrictReader) {
  EXPECT_EQ(summary_json({41, "块\n\"x\"", 4}),
            R"({"compacted_at_len":41,"summary_block":"块\n\"x\"","kept_tail_len":4})");
  EXPECT_EQ(summary_json({}), R"({"compacted_at_len":0,"summary_block":null,"kept_tail_len":0})");
  // For a good row the error text is unused; for a damaged one it only has to occur somewhere in
  // the message.
  struct Case {
    const char* text;
    std::optional<SavedSummary> want; // none: damaged, with this error
    const char* error;
  };
  // Members may come in any order and unknown ones are ignored, yet a repeated name is refused
  // even when unknown, as with x. Only summary_block may be missing, which means the same as null.
  // The array form is positional and needs exactly three elements.
  const Case cases[] = {
      {R"({"compacted_at_len":41,"summary_block":"b","kept_tail_len":4})", SavedSummary{41, "b", 4},
       ""},
      {R"({"kept_tail_len":4,"x":1,"summary_block":"b","compacted_at_len":7})",
       SavedSummary{7, "b", 4}, ""},
      {R"({"kept_tail_len":4,"x":1,"x":2,"summary_block":"b","compacted_at_len":7})", std::nullopt,
       "duplicate field `x`"},
      {R"({"compacted_at_len":7,"kept_tail_len":9})", SavedSummary{7, std::nullopt, 9}, ""},
      {R"({"compacted_at_len":7,"summary_block":null,"kept_tail_len":4})",
       SavedSummary{7, std::nullopt, 4}, ""},
      {R"([40,"b",4])", SavedSummary{40, "b", 4}, ""},
      {R"([40,null,4])", SavedSummary{40, std::nullopt, 4}, ""},
      {R"({"compacted_at_len":1,"compacted_at_len":2,"summary_block":"b","kept_tail_len":4})",
       std::nullopt, "duplicate field `compacted_at_len`"},
      {R"({"compacted_at_len":1,"summary_block":"a","summary_block":"b","kept_tail_len":4})",
       std::nullopt, "duplicate field `summary_block`"},
      {R"({"compacted_at_len":1,"kept_tail_len":4,"kept_tail_len":4})", std::nullopt,
       "duplicate field `kept_tail_len`"},
      {R"({"summary_block":"b","kept_tail_len":4})", std::nullopt,
       "missing field `compacted_at_len`"},
      {R"({"compacted_at_len":1,"summary_block":"b"})", std::nullopt,
       "missing field `kept_tail_len`"},
      {R"({"compacted_at_len":-1,"kept_tail_len":4})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"compacted_at_len":"1","kept_tail_len":4})", std::nullopt,
       "invalid type: string \"1\", expected u64"},
      {R"({"compacted_at_len":1.5,"kept_tail_len":4})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"compacted_at_len":1,"summary_block":5,"kept_tail_len":4})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"([40,"b"])", std::nullopt,
       "invalid length 2, expected struct SavedSummary with 3 elements"},
      {R"([40,"b",4,5])", std::nullopt,
       "invalid length 4, expected struct SavedSummary with 3 elements"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct SavedSummary"},
      {"{", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_saved_summary(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(SummaryRecordFile, SavedPrivatelyAndReadAfterARestart) {
  // Nothing here creates this directory before the save, so the first load meets a missing file
  // and must give an empty record.
  fs::path data = test::current_home().data_dir() / "fresh";
  auto file = summary_path(data);
  EXPECT_EQ(load_saved_summary(file), SavedSummary{});
  SavedSummary s{44, summary_block_of("摘要"), 4};
  save_saved_summary(file, s);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The summary holds a child's conversation, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single directory entry shows that the save leaves no temporary file beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  EXPECT_EQ(load_saved_summary(file), s);

  // A damaged record counts as no record: the load logs the reason and returns defaults, so a turn
  // can go on.
  test::write_text(file, R"({"compacted_at_len":1,"compacted_at_len":2,"kept_tail_len":4})");
  std::string log = stderr_of([&] { EXPECT_EQ(load_saved_summary(file), SavedSummary{}); });
  EXPECT_EQ(log, "→ compact: summary.json 损坏, 重置 (duplicate field `compacted_at_len`)\n");
  EXPECT_TRUE(fs::exists(file)); // stays until the next save
  // Bytes that are not UTF-8 also give an empty record, but without a log line.
  test::write_text(file, "\xff\xfe");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(load_saved_summary(file), SavedSummary{}); }), "");
  EXPECT_EQ(load_saved_summary(std::nullopt), SavedSummary{});
  // One byte over the cap is enough to refuse the file. It is neither read nor cut down, which the
  // unchanged size at the end confirms.
  test::write_oversized(file, R"({"compacted_at_len":1,)", kMaxSavedSummaryBytes + 1);
  log = stderr_of([&] { EXPECT_EQ(load_saved_summary(file), SavedSummary{}); });
  EXPECT_NE(log.find(" 超过 1048576 bytes 的上限, 没有读, 文件原样保留"), std::string::npos) << log;
  EXPECT_EQ(fs::file_size(file), kMaxSavedSummaryBytes + 1);
}

TEST(SummaryBlock, HeaderTrimmedSummaryAndClosing) {
  EXPECT_EQ(kHeader.size(), 391u);
  EXPECT_EQ(kClosing.size(), 218u);
  // Blanks around the summary, U+3000 included, are trimmed before a single newline is added. A
  // summary of blanks alone therefore leaves just that newline between header and closing.
  EXPECT_EQ(summary_block_of("  \n孩子在做贪吃蛇\n\u3000"),
            kHeader + "孩子在做贪吃蛇\n" + kClosing);
  EXPECT_EQ(summary_block_of(" \n "), kHeader + "\n" + kClosing);
}

TEST(SplitKeepTail, KeepsTheLastFour) {
  // Up to four messages everything is tail and the head is empty; nine messages split into five
  // and four.
  for (size_t n : {0u, 3u, 4u, 5u, 9u}) {
    auto [head, tail] = split_keep_tail(history_of(n));
    EXPECT_EQ(head.size(), n > 4 ? n - 4 : 0);
    EXPECT_EQ(tail.size(), std::min<size_t>(n, 4));
    if (!tail.empty()) {
      EXPECT_EQ(tail.back().content, "m" + std::to_string(n));
    }
  }
}

// Each test gets its own relay, record and client. The threshold starts at 0 so that any nonzero
// estimate exceeds it and the message count alone decides, unless a test sets another value.
class CompactHistory : public ::testing::Test {
protected:
  void SetUp() override { set_threshold("0"); }
  void TearDown() override { set_threshold(nullptr); }

  // The listing and chain_count are separate arguments because the listing can be shorter than the
  // whole chain. The new message is not part of either and is counted on top.
  AppResult<std::optional<SummaryToSend>> compact(const std::vector<ChatTurn>& history,
                                                  uint64_t chain_count) {
    std::string url = relay_.url();
    Relay relay{http, url, "m", "k", {}};
    return compact_history(relay, compaction, history, "新消息", chain_count);
  }

  // Returns a copy, so a later compaction cannot change a value that a test is still comparing.
  SavedSummary current() {
    return *record.with([](SavedSummary& s) { return s; });
  }
  void set(SavedSummary v) {
    (void)record.with([&](SavedSummary& s) { s = v; });
  }

  FakeRelay relay_;
  // The short limit makes the reply that never sends its headers fail quickly.
  platform::HttpClient http = *platform::HttpClient::build(std::chrono::seconds(1));
  platform::Guarded<SavedSummary> record;
  fs::path file = summary_path(test::current_home().data_dir());
  // Built from record and file, so it must stay declared after both: members are initialised in
  // declaration order.
  Compaction compaction{record, file};
};

TEST_F(CompactHistory, BelowTenOrUnderTheThresholdNothingHappens) {
  // Eight stored messages and the new one make nine, one short of the minimum, even with the
  // threshold at 0. The second call has enough messages but too few tokens for the default
  // threshold.
  auto r = compact(history_of(8), 8);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  set_threshold(nullptr);
  r = compact(history_of(30), 30);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(CompactHistory, CompactsOnlyAboveTheThreshold) {
  auto history = history_of(30);
  // The estimate covers the history plus the new message, so the candidate must include it for the
  // boundary to be exact.
  auto candidate = history;
  candidate.push_back({"user", "新消息"});
  const uint64_t estimate = estimate_tokens(candidate);
  ASSERT_GT(estimate, 0u);
  set_threshold(std::to_string(estimate).c_str());
  auto r = compact(history, 30);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "an estimate equal to the threshold";
  EXPECT_TRUE(relay_.requests().empty());

  // The comparison is strict: an estimate of N is left alone at threshold N and compacted at N -
  // 1.
  set_threshold(std::to_string(estimate - 1).c_str());
  relay_.push(RelayReply::json(200, test::chat_reply("摘要")));
  r = compact(history, 30);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "an estimate one above it";
  EXPECT_EQ(relay_.requests().size(), 1u);
}

TEST_F(CompactHistory, MakesSavesAndReusesASummary) {
  // A first summary at 9 stored messages: the head is the first five, cache-aligned.
  relay_.push(RelayReply::json(200, test::chat_reply("  做了贪吃蛇  ")));
  std::string log;
  AppResult<std::optional<SummaryToSend>> r;
  log = stderr_of([&] { r = compact(history_of(9), 9); });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->block, kHeader + "做了贪吃蛇\n" + kClosing);
  EXPECT_EQ((*r)->tail, 4u);
  EXPECT_EQ(log, "→ compact: 使用 cache-aligned 路径生成摘要 (5 条原始消息)\n"
                 "→ compact: 摘要生成成功, 历史 5 条压成摘要 (已持久化)\n");
  ASSERT_EQ(relay_.requests().size(), 1u);
  std::string want = R"({"model":"m","messages":[)"
                     R"({"role":"user","content":"m1"},{"role":"assistant","content":"m2"},)"
                     R"({"role":"user","content":"m3"},{"role":"assistant","content":"m4"},)"
                     R"({"role":"user","content":"m5"},{"role":"user","content":)" +
                     Json(kInstruction).dump() +
                     R"(}],"stream":false,"temperature":0.3,)"
                     R"("extra_body":{"chat_template_kwargs":{"enable_thinking":false}}})";
  // The head goes out as its original messages with the instruction added as a last user message,
  // so the start of the request matches what was sent before and can hit the prompt cache. The
  // tail, m6 to m9, is not sent for summarising.
  EXPECT_EQ(relay_.requests()[0].body, want);
  // The recorded length counts the new message too: 9 + 1 = 10.
  SavedSummary saved{10, (*r)->block, 4};
  EXPECT_EQ(current(), saved);
  EXPECT_EQ(load_saved_summary(file), saved);
}

TEST_F(CompactHistory, ReusesUntilFourNewMessagesAndSendsEverythingAfterTheHead) {
  set(SavedSummary{40, "stored block", 4});
  // C + 1 of 41 to 43 reuses, with the messages since the summary's own tail; a pruned chain
  // (C + 1 below the record) reuses with four.
  const std::pair<uint64_t, size_t> reuse[] = {{40, 5}, {41, 6}, {42, 7}, {20, 4}};
  // The tail is 4 + (C + 1 - 40): a count of 42 gives 43 - 40 = 3 newer messages and so 7 to send.
  // A count of 20 lies below the record and adds nothing.
  for (auto [c, tail] : reuse) {
    SCOPED_TRACE(c);
    auto r = compact(history_of(std::min<uint64_t>(c, 500)), c);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->block, "stored block");
    EXPECT_EQ((*r)->tail, tail);
  }
  EXPECT_TRUE(relay_.requests().empty());

  // 43 + 1 is four past the record at 40, so this call must ask for a new summary and move the
  // record to 44.
  relay_.push(RelayReply::json(200, test::chat_reply("new")));
  auto r = compact(history_of(43), 43);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(current().compacted_at_len, 44u);
}

TEST_F(CompactHistory, CountsBeyondTheListingStillRefresh) {
  set(SavedSummary{590, "old", 4});
  // The listing holds 500 messages but the chain 600, and age is measured by the chain: 601 - 590
  // = 11, so a refresh is due. Measured by the listing, 501 would fall below the record and the
  // old summary would be reused.
  relay_.push(RelayReply::json(200, test::chat_reply("new")));
  auto r = compact(history_of(500), 600);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(current().compacted_at_len, 601u);
  // The next turn (two more messages) reuses it with the two messages that came since.
  r = compact(history_of(500), 602);
  ASSERT_TRUE(r && *r);
  // 603 - 601 = 2 newer messages on top of the four kept.
  EXPECT_EQ((*r)->tail, 6u);
  EXPECT_EQ(relay_.requests().size(), 1u);
}

TEST_F(CompactHistory, AFailedSummaryIsLoggedAndKeepsTheRecord) {
  RelayReply stall = RelayReply::json(200, "{}");
  // With the headers held back the client gives up waiting, which reports the same network error
  // as a dropped connection.
  stall.hold_headers = true;
  // Here the status arrives and the body breaks off midway, so the failure belongs to reading the
  // response and has its own text.
  RelayReply cut = RelayReply::sse({"{\"choi"});
  cut.steps.push_back(RelayStep::cut());
  const std::pair<RelayReply, const char*> cases[] = {
      {RelayReply::dropped(), "summary 网络错误: "},
      {stall, "summary 网络错误: "},
      {RelayReply::json(500, "{}"), "summary API 错误: HTTP status 500 Internal Server Error"},
      {cut, "summary 响应读取: "},
      {RelayReply::json(200, "not json"), "summary JSON 解析: "},
      {RelayReply::json(200, R"({"choices":[{"message":{"content":null}}]})"),
       "summary 响应没 content"},
  };
  // At 3 the record is seven behind the count of 10, so a summary is due. As no failure moves it,
  // each row reaches the relay again.
  SavedSummary before{3, "kept", 4};
  save_saved_summary(file, before);
  set(before);
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    relay_.push(reply);
    AppResult<std::optional<SummaryToSend>> r;
    std::string log = stderr_of([&] { r = compact(history_of(9), 9); });
    // A failed summary is not an error of the turn: the call succeeds with no value and the
    // history goes uncompacted.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_NE(log.find(std::string("⚠️ summary call 失败: 调 DeepSeek 失败: ") + text),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(", 这一轮跳过压缩 (静默降级)\n"), std::string::npos) << log;
    // Memory and file are checked separately, since a failure must not touch either one.
    EXPECT_EQ(current(), before);
    EXPECT_EQ(load_saved_summary(file), before);
  }
}

TEST_F(CompactHistory, AHugeHeadIsSentAsOneTranscript) {
  // The fixture's one second could run out on bodies this large and turn the test into a network
  // failure.
  http = *platform::HttpClient::build(std::chrono::seconds(60)); // 3.4 MB each way
  std::vector<ChatTurn> history = {{"user", "  a \n"},  {"assistant", "\tb"}, {"system", "c"},
                                   {"user", ""},        {"assistant", "t1"},  {"user", "t2"},
                                   {"assistant", "t3"}, {"user", "t4"},       {"assistant", "t5"}};
  // The head (the first five) estimated one token under the limit, then at it.
  history[3].content.resize(3397516, 'x');
  // One token below the limit still sends the head as separate messages. The size of the x run is
  // tuned to the estimator, so a change there needs a new number here.
  ASSERT_EQ(estimate_tokens(split_keep_tail(history).first), kFallbackRequestTokens - 1);
  relay_.push(RelayReply::json(200, test::chat_reply("s")));
  std::string log = stderr_of([&] { ASSERT_TRUE(compact(history, 9)); });
  EXPECT_NE(log.find("使用 cache-aligned 路径"), std::string::npos);

  // Four more ASCII letters add exactly one token, and reaching the limit is enough to switch
  // paths.
  history[3].content += "xxxx";
  ASSERT_EQ(estimate_tokens(split_keep_tail(history).first), kFallbackRequestTokens);
  set(SavedSummary{});
  // The record had to be emptied first: the summary just made stands at 10, the same count as this
  // call, so it would be reused and no second request sent.
  relay_.push(RelayReply::json(200, test::chat_reply("s")));
  log = stderr_of([&] { ASSERT_TRUE(compact(history, 9)); });
  EXPECT_NE(log.find("→ compact: 使用 fallback 路径生成摘要 (5 条原始消息)"), std::string::npos);
  ASSERT_EQ(relay_.requests().size(), 2u);
  Json sent = Json::parse(relay_.requests()[1].body);
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  // Each message is trimmed and followed by a blank line. User and assistant get Chinese speaker
  // names, while another role such as system keeps its own. The transcript ends at t1, the fifth
  // message, because the tail is left out here as well.
  EXPECT_EQ(sent["messages"][0]["content"].get<std::string>(),
            kInstruction + "\n\n---\n\n孩子: a\n\n小木: b\n\nsystem: c\n\n孩子: " +
                history[3].content + "\n\n小木: t1\n\n");
}

} // namespace
} // namespace pebblix::turn
