/*
 * Pins how a chat turn is read from an object or a [role, content] pair, the exact error text for
 * each wrong shape, and how a turn is written back.
 */
#include "platform/chat_turn.hpp"

#include <gtest/gtest.h>

namespace pebblix {
namespace {

TEST(ChatTurn, ReadsObjectsAndPairsWithTheReadersTexts) {
  struct Case {
    const char* json;
    const char* role; // null: an error is expected
    const char* text; // content, or the error text
  } cases[] = {
      {R"({"role":"user","content":"hi","ts":5})", "user", "hi"},
      {R"({"content":"hi","role":"user"})", "user", "hi"},
      {R"(["user","hi"])", "user", "hi"},
      {R"({"role":"user"})", nullptr, "missing field `content`"},
      {R"({"content":"x"})", nullptr, "missing field `role`"},
      {R"({"role":1,"content":"x"})", nullptr, "invalid type: integer `1`, expected a string"},
      {R"([])", nullptr, "invalid length 0, expected struct ChatTurn with 2 elements"},
      {R"(["user"])", nullptr, "invalid length 1, expected struct ChatTurn with 2 elements"},
      {R"(["user","hi","x"])", nullptr, "invalid length 3, expected fewer elements in array"},
      {R"(["user",null])", nullptr, "invalid type: null, expected a string"},
      {R"("user")", nullptr, "invalid type: string \"user\", expected struct ChatTurn"},
      {R"(null)", nullptr, "invalid type: null, expected struct ChatTurn"},
      {R"(true)", nullptr, "invalid type: boolean `true`, expected struct ChatTurn"},
  };
  for (const auto& c : cases) {
    auto t = chat_turn_from_json(Json::parse(c.json));
    // A null role marks a row that must fail, so its last column is compared with the error and
    // not the content. The ASSERT comes first because an empty result may not be dereferenced.
    if (c.role) {
      ASSERT_TRUE(t) << c.json;
      EXPECT_EQ(t->role, c.role);
      EXPECT_EQ(t->content, c.text);
    } else {
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error(), c.text) << c.json;
    }
  }
}

TEST(ChatTurn, WritesRoleThenContentCompactly) {
  EXPECT_EQ(to_json(ChatTurn{"assistant", "hi"}).dump(), R"({"role":"assistant","content":"hi"})");
  // The first turn is a valid pair and the second lacks its content, so a single bad turn fails
  // the whole list, with that turn's own error text and no index added.
  auto list = chat_turns_from_json(Json::parse(R"([["user","a"],{"role":"user"}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `content`");
}

} // namespace
} // namespace pebblix
