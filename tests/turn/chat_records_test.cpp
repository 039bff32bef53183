/*
 * Compares the chat writers' output byte for byte with fixed JSON text, then runs the readers over
 * tables of good and malformed input. Whole strings are compared, so member order, spacing,
 * escapes and number format are all part of the contract. The line readers take one raw stream
 * line, while first_choice_content takes a reply already parsed as JSON. In the reader tables
 * std::nullopt means there is nothing to take, which is kept apart from an empty string or a zero
 * count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "turn/chat_records.hpp"

namespace pebblix::turn {
namespace {

TEST(ChatRequestWriter, WritesMembersInOrderCompactAndEscaped) {
  ChatCompletionRequest r =
      chat_request("deepseek/deepseek-v4-pro",
                   {{"system", "say \"hi\"\n\tback\\"}, {"user", "你好 🌟\u0001"}}, true, 0.8f);
  EXPECT_EQ(serialize_chat_request(r),
            R"({"model":"deepseek/deepseek-v4-pro","messages":[{"role":"system","content":)"
            R"("say \"hi\"\n\tback\\"},{"role":"user","content":"你好 🌟\u0001"}],)"
            R"("stream":true,"temperature":0.8,)"
            R"("extra_body":{"chat_template_kwargs":{"enable_thinking":false}}})");
  // An unset extra_body drops the whole member, but an empty message list is still written as [].
  r.extra_body.reset();
  r.messages.clear();
  r.stream = false;
  EXPECT_EQ(serialize_chat_request(r),
            R"({"model":"deepseek/deepseek-v4-pro","messages":[],"stream":false,)"
            R"("temperature":0.8})");
}

TEST(ChatRequestWriter, TemperatureIsTheShortestFloatText) {
  // The text must come from the float itself: 0.8f widened to double would print as
  // 0.800000011920929. A whole number has no fraction part, and NaN and infinity, which JSON
  // cannot express, become null.
  const std::pair<float, const char*> cases[] = {
      {0.8f, "0.8"},
      {0.3f, "0.3"},
      {0.2f, "0.2"},
      {1.0f, "1"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [f, text] : cases) {
    ChatCompletionRequest r{"m", {}, false, f, std::nullopt};
    EXPECT_EQ(serialize_chat_request(r),
              std::string(R"({"model":"m","messages":[],"stream":false,"temperature":)") + text +
                  "}");
  }
}

TEST(RecordWriters, ChunkResultAndCounts) {
  // One buffer serves all three writers, so it is cleared between calls to leave a single record
  // in each comparison.
  std::string out;
  serialize_stream_chunk({7, "abc"}, out);
  EXPECT_EQ(out, R"({"char_count":7,"delta":"abc"})");
  out.clear();
  serialize_direct_ask_result({"<p>\"好\"</p>\n", 12, {1, 2, 4294967295u}}, out);
  EXPECT_EQ(out, R"({"html":"<p>\"好\"</p>\n","history_count":12,)"
                 R"("tokens":{"prompt":1,"completion":2,"total":4294967295}})");
  out.clear();
  serialize_extra_body({}, out);
  EXPECT_EQ(out, R"({"chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(StreamLineReaders, DeltaTable) {
  // The prefix is "data: " with its space. A second space passes because JSON allows leading
  // whitespace, and blanks around the line, even U+3000 and a final \r, are trimmed. Text after
  // the JSON value spoils the line, and empty content is still a delta.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(data: {"choices":[{"delta":{"content":"hi"}}]})", "hi"},
      {" \t\u3000data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r", "x"},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {R"(data:{"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"(data:  {"choices":[{"delta":{"content":"x"}}]})", "x"},
      {R"(event: {"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {": keep-alive", std::nullopt},
      {R"(data: {"choices":[{"delta":{}}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":null}}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":5}}]})", std::nullopt},
      {R"(data: {"choices":[]})", std::nullopt},
      {R"(data: {"choices":{}})", std::nullopt},
      {R"(data: {"choices":["x"]})", std::nullopt},
      {R"(data: [1])", std::nullopt},
      {"data: {not json", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]} trailing)",
       std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_stream_delta(line), want);
  }
}

TEST(StreamLineReaders, UsageTable) {
  using T = TokenCounts;
  // All three members must be present, but a bad value only zeroes its own count. Integers keep
  // their low 32 bits: 4294967301 is 2^32 + 5 and gives 5, and 2^64 - 1 gives 4294967295.
  // Negative, fractional, null, string and larger values give 0.
  const std::pair<const char*, std::optional<T>> cases[] = {
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})", T{1, 2, 3}},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":4294967301,"completion_tokens":-1,)"
       R"("total_tokens":"7"}})",
       T{5, 0, 0}},
      {R"(data: {"usage":{"prompt_tokens":12.5,"completion_tokens":null,"total_tokens":3}})",
       T{0, 0, 3}},
      {R"(data: {"usage":{"prompt_tokens":1e30,"completion_tokens":18446744073709551616,)"
       R"("total_tokens":18446744073709551615}})",
       T{0, 0, 4294967295u}},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"(data:{"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       std::nullopt},
      {"data: [DONE]", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_usage(line), want);
  }
}

TEST(FirstChoiceContent, OnlyAStringContentOfTheFirstMessage) {
  // Later choices are never a fallback for the first. The row with key "0" shows that choices must
  // be a real array, not an object that looks like one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"choices":[{"message":{"content":"ok"}},{"message":{"content":"no"}}]})", "ok"},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":["ok"]}}]})", std::nullopt},
      {R"({"choices":[{"message":"ok"}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{"0":{"message":{"content":"ok"}}}})", std::nullopt},
      {R"(["ok"])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(first_choice_content(Json::parse(text)), want);
  }
}

} // namespace
} // namespace pebblix::turn
