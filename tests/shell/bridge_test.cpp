#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace pebblix::shell {
namespace {

TEST(BridgeMessages, OnlyMessagesWithTheTokenAreRead) {
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, new_bridge_token());

  auto invoke = read_bridge_message(
      Json{{"t", token}, {"k", "invoke"}, {"cmd", "load_works"}, {"args", {{"a", 1}}}}, token);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(invoke->command, "load_works");
  EXPECT_EQ(invoke->args, (Json{{"a", 1}}));

  auto drag =
      read_bridge_message(Json{{"t", token}, {"k", "window"}, {"op", "startDragging"}}, token);
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->kind, BridgeMessage::Kind::Window);
  EXPECT_EQ(drag->op, "startDragging");
  auto loaded = read_bridge_message(Json{{"t", token}, {"k", "loaded"}}, token);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->kind, BridgeMessage::Kind::Loaded);

  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const Json refused[] = {
      Json{{"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", ""}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", other}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", token.substr(1)}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", 12}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", token}, {"k", "invoke"}},
      Json{{"t", token}, {"k", "window"}, {"op", "setTitle"}},
      Json{{"t", token}, {"k", "eval"}, {"cmd", "x"}},
      Json::array({token}),
      Json("text"),
  };
  for (const auto& m : refused)
    EXPECT_FALSE(read_bridge_message(m, token)) << m.dump();
  EXPECT_FALSE(read_bridge_message(Json{{"t", ""}, {"k", "invoke"}, {"cmd", "x"}}, ""));
}

TEST(BridgeMessages, EnvelopesAndScript) {
  EXPECT_EQ(Json::parse(ok_envelope(R"({"a":[1]})")),
            (Json{{"ok", true}, {"value", {{"a", {1}}}}}));
  EXPECT_EQ(Json::parse(error_envelope(R"({"DbOp":"x"})")),
            (Json{{"ok", false}, {"error", {{"DbOp", "x"}}}}));
  const std::string s = bridge_script("00ff");
  EXPECT_NE(s.find("const token = \"00ff\";"), std::string::npos);
  EXPECT_NE(s.find("__PEBBLIX__"), std::string::npos);
}

} // namespace
} // namespace pebblix::shell
