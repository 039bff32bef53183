#include <gtest/gtest.h>

#include "platform/json_strict.hpp"

namespace pebblix::platform {
namespace {

constexpr std::string_view kKeys[] = {"a", "b"};

TEST(ParseJsonUniqueKeys, RefusesARepeatOfAWatchedTopLevelKeyOnly) {
  struct Case {
    const char* text;
    const char* error; // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"c":0,"c":1})", nullptr},                   // unwatched keys may repeat
      {R"({"a":{"x":1,"x":2},"n":{"a":1,"a":2}})", nullptr}, // nested repeats are not top level
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":1,"b":2,"a":3})", "duplicate field `a`"},
      {R"({"b":null,"b":null})", "duplicate field `b`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_json_unique_keys(c.text, kKeys);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ParseJsonUniqueKeys, KeepsMemberOrderAndReportsText) {
  auto r = parse_json_unique_keys(R"({"b":1,"a":2})", kKeys);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");
  auto bad = parse_json_unique_keys("{\"a\":", kKeys);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

} // namespace
} // namespace pebblix::platform
