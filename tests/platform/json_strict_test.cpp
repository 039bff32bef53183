/*
 * Pins down two JSON parsers: a strict one that refuses an object repeating a key, and a bounded
 * one that refuses text nested past kMaxJsonDepth. Tables of literal or generated texts go through
 * them, and each row gives the expected verdict. The depth rows go through the strict parser too,
 * so it must keep the same limit.
 */
#include <gtest/gtest.h>

#include "platform/json_strict.hpp"

namespace pebblix::platform {
namespace {

TEST(ParseJsonStrict, RefusesAKeyRepeatedInAnyObject) {
  struct Case {
    const char* text;
    const char* error; // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", nullptr}, // one key in several objects
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":1,"b":2,"a":3})", "duplicate field `a`"},
      {R"({"b":null,"b":null})", "duplicate field `b`"},
      {R"({"a":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({"a":[1,{"y":{"z":0,"z":0}}]})", "duplicate field `z`"},
      {R"([{"a":1,"a":2}])", "duplicate field `a`"},
      // An inner object that closed does not leave its keys to the outer one.
      {R"({"o":{"k":1},"k":2})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_json_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Ends the test here rather than going on, since error() has meaning only when the parse
      // failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ParseJsonStrict, KeepsMemberOrderAndReportsText) {
  auto r = parse_json_strict(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(r);
  // Sorted members would dump a before b and c before d, so equal text shows that the source order
  // survived at both levels.
  EXPECT_EQ(r->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  auto bad = parse_json_strict("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

// Depth is counted in arrays and objects, "[]" being one level; what stands in a string is text.
TEST(ParseJsonBounded, NestingDepthTable) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // objects(2) gives {"a":{"a":0}}: the innermost value is a scalar, so n objects make exactly n
  // levels.
  auto objects = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s += R"({"a":)";
    s += "0";
    return s + std::string(n, '}');
  };
  const std::string brackets(100000, '[');
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  // With the limit at 256, one array around 256 objects makes 257 levels and is refused. So is the
  // escaped-backslash row: its first string ends, the brackets are only a key, and the object plus
  // 256 arrays again makes 257.
  const Case cases[] = {
      {"scalar", "1", true},
      {"arrays below", arrays(kMaxJsonDepth - 1), true},
      {"arrays at", arrays(kMaxJsonDepth), true},
      {"arrays above", arrays(kMaxJsonDepth + 1), false},
      {"objects at", objects(kMaxJsonDepth), true},
      {"objects above", objects(kMaxJsonDepth + 1), false},
      {"mixed above", "[" + objects(kMaxJsonDepth) + "]", false},
      {"deep only in a string", "[\"" + brackets + "\"]", true},
      {"an escaped quote keeps the string open", R"(["\")" + brackets + "\"]", true},
      {"an escaped backslash closes it",
       R"({"k":"\\",")" + brackets + "\":" + arrays(kMaxJsonDepth) + "}", false},
      {"siblings do not add up",
       "[" + arrays(kMaxJsonDepth - 1) + "," + arrays(kMaxJsonDepth - 1) + "]", true},
      {"200,000 arrays", arrays(200000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_depth_within(c.text), c.within);
    auto ordered = parse_json_bounded(c.text);
    auto sorted = parse_json_bounded<nlohmann::json>(c.text);
    auto strict = parse_json_strict(c.text);
    if (c.within) {
      ASSERT_TRUE(ordered) << ordered.error();
      EXPECT_TRUE(sorted) << sorted.error();
      EXPECT_TRUE(strict) << strict.error();
      // The depth check must not alter the result, so the value is compared with a plain parse.
      EXPECT_EQ(*ordered, Json::parse(c.text));
    } else {
      for (const auto* e : {&ordered.error(), &strict.error()})
        EXPECT_EQ(*e, "nested deeper than 256 levels");
      ASSERT_FALSE(sorted);
      EXPECT_EQ(sorted.error(), "nested deeper than 256 levels");
    }
  }
}

TEST(ParseJsonBounded, OtherFailuresKeepTheParsersMessage) {
  // None of these is too deep. In the last, the backslash escapes the second quote, so the string
  // never closes.
  for (const char* text : {"", "[1,", "{\"a\"}", "[] x", "[\"\\\"]"}) {
    SCOPED_TRACE(text);
    auto r = parse_json_bounded(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("[json.exception.parse_error")) << r.error();
  }
}

} // namespace
} // namespace pebblix::platform
