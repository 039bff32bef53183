#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace pebblix::shell {
namespace {

TEST(WebLanguages, FollowGlibsOrderAsTags) {
  struct Case {
    std::vector<std::string_view> names;
    std::vector<std::string> tags;
  } cases[] = {
      {{"ja", "C"}, {"ja"}},
      {{"ja_JP.UTF-8", "ja_JP", "ja.UTF-8", "ja", "C"}, {"ja-jp", "ja"}},
      {{"zh_TW", "zh", "en_US", "en", "zh"}, {"zh-tw", "zh", "en-us", "en"}},
      {{"sr_RS@latin", "sr_RS", "sr"}, {"sr-rs", "sr"}},
      {{"C", "POSIX", ""}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_languages(c.names), c.tags);
}

} // namespace
} // namespace pebblix::shell
