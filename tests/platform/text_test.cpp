#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace pebblix::platform {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000中文\u00a0", "中文"},       // ideographic and no-break spaces are White_Space
      {"\u200bx\u200b", "\u200bx\u200b"}, // zero-width space is not
      {"\t\r\n", ""},
      {"\u2028x\u0085", "x"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
}

TEST(Text, LowerCasesFullyAndAsciiOnly) {
  EXPECT_EQ(to_lower_full("ÄBC İ Σ"), "äbc i̇ σ");
  EXPECT_EQ(to_lower_full("ẞ"), "ß");
  EXPECT_EQ(to_lower_ascii("ÄBC"), "Äbc");
}

TEST(Text, CountsAndCutsByCharacter) {
  std::string s = "a中😀b";
  EXPECT_EQ(scalar_count(s), 4u);
  EXPECT_EQ(take_scalars(s, 2), "a中");
  EXPECT_EQ(take_scalars(s, 10), s);
  EXPECT_EQ(take_scalars(s, 0), "");
  // a cut that would split 中 (bytes 1..3) or 😀 (4..7) backs off to the boundary
  EXPECT_EQ(cut_at_boundary(s, 2), "a");
  EXPECT_EQ(cut_at_boundary(s, 4), "a中");
  EXPECT_EQ(cut_at_boundary(s, 7), "a中");
  EXPECT_EQ(cut_at_boundary(s, 8), "a中😀");
  EXPECT_EQ(cut_at_boundary(s, 100), s);
}

TEST(Text, ReplacesInvalidUtf8) {
  EXPECT_TRUE(is_valid_utf8("中文"));
  EXPECT_FALSE(is_valid_utf8("a\xff"));
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(lossy_utf8("\xe4\xb8"), "\uFFFD"); // a truncated sequence is one replacement
  EXPECT_EQ(lossy_utf8("ok"), "ok");
}

} // namespace
} // namespace pebblix::platform
