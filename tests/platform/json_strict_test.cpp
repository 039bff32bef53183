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
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ParseJsonStrict, KeepsMemberOrderAndReportsText) {
  auto r = parse_json_strict(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  auto bad = parse_json_strict("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

} // namespace
} // namespace pebblix::platform
