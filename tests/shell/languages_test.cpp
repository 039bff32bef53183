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

// As the page's detectLocale chooses, from what GLib reads of LANGUAGE and LANG.
TEST(WebLanguages, TheFirstLocaleIsThePages) {
  struct Case {
    std::vector<std::string_view> names;
    std::string_view locale;
  } cases[] = {
      {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, "zh-CN"},
      {{"zh", "C"}, "zh-CN"},
      {{"zh_TW", "zh"}, "zh-TW"},
      {{"zh_HK.UTF-8", "zh_HK", "zh"}, "zh-TW"},
      {{"zh_SG", "zh"}, "zh-TW"},
      {{"ja_JP.UTF-8", "ja_JP", "ja", "C"}, "ja"},
      {{"ko_KR", "ko"}, "ko"},
      {{"th_TH", "th"}, "th"},
      {{"de_DE", "de", "ja"}, "en"}, // the first only, as navigator.language
      {{"en_GB", "en"}, "en"},
      {{"C"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_page_locale(c.names), c.locale) << (c.names.empty() ? "" : c.names[0]);
}

TEST(WebLanguages, TheDialogsFirstLineIsOneSentenceInEachLanguage) {
  struct Case {
    std::string_view locale;
    std::string_view failed;
    std::string_view open;
  } cases[] = {
      {"zh-CN", "Pebblix Zuva 没能打开, 请把这个窗口给爸爸妈妈看",
       "Pebblix Zuva 已经开着了, 找找屏幕上的那个窗口吧"},
      {"zh-TW", "Pebblix Zuva 沒辦法打開，請把這個視窗給爸爸媽媽看",
       "Pebblix Zuva 已經開著了，找找螢幕上的那個視窗吧"},
      {"en", "Pebblix Zuva couldn't start. Please show this window to a parent.",
       "Pebblix Zuva is already open. Look for its window on your screen."},
      {"ja", "Pebblix Zuvaを起動できなかったよ。この画面をおうちの人に見せてね",
       "Pebblix Zuvaはもう開いているよ。画面の中のウィンドウを探してみてね"},
      {"ko", "Pebblix Zuva를 시작하지 못했어. 이 창을 엄마 아빠한테 보여 줘",
       "Pebblix Zuva는 벌써 열려 있어. 화면에서 그 창을 찾아봐"},
      {"th", "เปิด Pebblix Zuva ไม่ได้ ให้พ่อแม่ดูหน้าต่างนี้หน่อยนะ",
       "Pebblix Zuva เปิดอยู่แล้วนะ ลองหาหน้าต่างของโปรแกรมบนหน้าจอดู"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_failure_sentence(c.locale), c.failed);
    EXPECT_EQ(already_open_sentence(c.locale), c.open);
  }
  EXPECT_EQ(start_failure_sentence("de"), start_failure_sentence("en"));
}

} // namespace
} // namespace pebblix::shell
