#include <gtest/gtest.h>

#include <random>

#include "memory/tag_strip.hpp"
#include "platform/text.hpp"
#include "turn/reply_stream.hpp"

namespace pebblix::turn {
namespace {

std::string delta_line(const std::string& content, const char* end = "\n\n") {
  Json j = {{"choices", {{{"delta", {{"content", content}}}}}}};
  return "data: " + j.dump() + end;
}

// The content pieces of the fixture: a directive split across pieces, a secure body, a 4-byte
// emoji, HTML with script arrays, and an unclosed directive at the very end.
const std::vector<std::string> kPieces = {
    "[REMEM",
    "BER]孩子喜欢🦖恐龙[/REMEMBER]\n[REMEMBER_SECURE]电话 13800138000",
    "[/REMEMBER_SECURE]\n<!DOCTYPE html><html><body><script>const a=[1,[2]];",
    "if(a[0]<2){}</script><p>好😀 [not a tag]</p>",
    "</body></html>[TO",
    "DO]later[/TODO] end [REMEMBER]never shown",
};

std::string content() {
  std::string c;
  for (const auto& p : kPieces)
    c += p;
  return c;
}

// The wire bytes: comment lines, CRLF endings, blank lines, usage twice, [DONE], and a last line
// without its line feed, which is dropped.
std::string fixture() {
  std::string s = ": keep-alive\n\n";
  for (size_t i = 0; i < kPieces.size(); ++i)
    s += delta_line(kPieces[i], i % 2 == 0 ? "\r\n\r\n" : "\n\n");
  s += R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"
       "\n";
  s +=
      R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})"
      "\r\n";
  s += "data: [DONE]\n\n";
  s += delta_line("unterminated", "");
  return s;
}

// The slices as the turn defines them: the safe prefix of the whole reply after each piece.
std::vector<StreamChunk> reference_chunks() {
  std::vector<StreamChunk> out;
  std::string raw;
  size_t shown = 0;
  uint64_t chars = 0;
  for (const auto& p : kPieces) {
    raw += p;
    size_t s = memory::safe_prefix_len(raw);
    if (s > shown) {
      std::string v = memory::strip_tags(std::string_view(raw).substr(shown, s - shown));
      if (!v.empty()) {
        chars += platform::scalar_count(v);
        out.push_back({chars, v});
      }
    }
    shown = std::max(shown, s);
  }
  return out;
}

std::vector<StreamChunk> run(const std::string& bytes, const std::vector<size_t>& cuts,
                             ReplyStream& stream) {
  std::vector<StreamChunk> got;
  ReplyStream::Emit emit = [&](const StreamChunk& c) { got.push_back(c); };
  size_t at = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(stream.feed(std::string_view(bytes).substr(at, cut - at), emit));
    at = cut;
  }
  EXPECT_TRUE(stream.feed(std::string_view(bytes).substr(at), emit));
  return got;
}

void check(const std::vector<StreamChunk>& got, const ReplyStream& stream) {
  std::string joined;
  for (const auto& c : got) {
    joined += c.delta;
    EXPECT_EQ(c.char_count, platform::scalar_count(joined));
    for (const char* bad : {"[REMEMBER", "[/REMEMBER", "[TODO", "13800138000", "never shown"})
      EXPECT_EQ(c.delta.find(bad), std::string::npos) << c.delta;
  }
  // Everything but the unclosed tail, exactly as stripping the whole reply shows it.
  EXPECT_EQ(joined, memory::strip_tags(content()));
  EXPECT_EQ(stream.raw_reply(), content());
  EXPECT_EQ(stream.tokens(), (TokenCounts{10, 20, 30}));
}

TEST(ReplyStream, SameChunksWhereverTheBytesAreCut) {
  const std::string bytes = fixture();
  const auto want = reference_chunks();
  ASSERT_GE(want.size(), 3u);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    ReplyStream stream;
    auto got = run(bytes, {cut}, stream);
    ASSERT_EQ(got, want);
    check(got, stream);
  }
}

TEST(ReplyStream, SameChunksAtSeededMultiCuts) {
  const std::string bytes = fixture();
  const auto want = reference_chunks();
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> cuts(1 + rng() % 40);
    for (auto& c : cuts)
      c = rng() % (bytes.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE(round);
    ReplyStream stream;
    auto got = run(bytes, cuts, stream);
    ASSERT_EQ(got, want);
    check(got, stream);
  }
  // One byte at a time.
  std::vector<size_t> every(bytes.size());
  for (size_t i = 0; i < every.size(); ++i)
    every[i] = i;
  ReplyStream stream;
  EXPECT_EQ(run(bytes, every, stream), want);
}

TEST(ReplyStream, InvalidBytesBecomeReplacementCharacters) {
  ReplyStream stream;
  std::string line = delta_line("ab");
  line.insert(line.find("ab") + 1, "\xff");
  auto got = run(line, {}, stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].delta, "a\xEF\xBF\xBD"
                          "b");
  EXPECT_EQ(got[0].char_count, 3u);
}

TEST(ReplyStream, NoUsageLeavesZeroTokens) {
  ReplyStream stream;
  run(delta_line("<p>x</p>"), {}, stream);
  EXPECT_EQ(stream.tokens(), (TokenCounts{0, 0, 0}));
  EXPECT_EQ(stream.shown_chars(), 8u);
}

// A relay may put the last delta and the usage on one line, and send the usage after [DONE].
TEST(ReplyStream, KeepsTextAndTokensWhereverTheUsageComes) {
  const std::string usage = R"("usage":{"prompt_tokens":4,"completion_tokens":5,"total_tokens":9})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string raw;
  };
  const Case cases[] = {
      {"delta and usage on one line",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]," + usage + "}\n\n", "hi"},
      {"usage after [DONE]",
       delta_line("hi") + "data: [DONE]\n\ndata: {\"choices\":[]," + usage + "}\n\n", "hi"},
      {"text after [DONE]", "data: [DONE]\n\n" + delta_line("hi") + "data: {" + usage + "}\n\n",
       "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyStream stream;
    run(c.bytes, {}, stream);
    EXPECT_EQ(stream.raw_reply(), c.raw);
    EXPECT_EQ(stream.tokens(), (TokenCounts{4, 5, 9}));
  }
}

// A line is bounded whether or not its line feed came, and so is the content a reply gathers;
// past either the stream fails, lets go of its buffers and takes nothing more.
TEST(ReplyStream, LinesAndTheReplyTextAreBounded) {
  // A delta line of exactly `bytes` bytes before its line feed.
  auto line_of = [](size_t bytes) {
    const size_t overhead = delta_line("", "").size();
    return delta_line(std::string(bytes - overhead, 'a'), "");
  };
  const std::string half(kMaxReplyTextBytes / 8, 'b');
  std::string eight;
  for (int i = 0; i < 8; ++i)
    eight += delta_line(half);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error; // empty: read whole
  };
  const Case cases[] = {
      {"line at the bound", line_of(kMaxStreamLineBytes) + "\n", ""},
      {"line past it", line_of(kMaxStreamLineBytes + 1) + "\n", "reply line longer than 1 MiB"},
      {"line past it, no line feed yet", line_of(kMaxStreamLineBytes + 1),
       "reply line longer than 1 MiB"},
      {"reply at the bound", eight, ""},
      {"reply past it", eight + delta_line("c"), "reply text longer than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{16} << 10, c.bytes.size()}) {
      ReplyStream stream;
      ReplyStream::Emit emit = [](const StreamChunk&) {};
      std::expected<void, std::string> fed;
      for (size_t at = 0; at < c.bytes.size() && fed; at += piece)
        fed = stream.feed(std::string_view(c.bytes).substr(at, piece), emit);
      if (c.error.empty()) {
        EXPECT_TRUE(fed) << fed.error();
        continue;
      }
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error(), c.error);
      EXPECT_EQ(stream.raw_reply(), "");
      EXPECT_FALSE(stream.feed(delta_line("more"), emit));
    }
  }
}

} // namespace
} // namespace pebblix::turn
