#include "shell/languages.hpp"

#include <gtest/gtest.h>

#include <set>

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

// Each line of both dialogs in the child's language; the second start's dialog, which shows only
// when the first program does not answer, tells a parent what to do.
TEST(WebLanguages, TheDialogsLinesInEachLanguage) {
  struct Case {
    std::string_view locale;
    std::string_view failed;
    std::string_view open;
    std::string_view not_answering;
  } cases[] = {
      {"zh-CN", "Pebblix Zuva 没能打开, 请把这个窗口给爸爸妈妈看",
       "Pebblix Zuva 已经开着了, 找找屏幕上的那个窗口吧",
       "另一个 Pebblix Zuva 还在运行, 但没有回应。如果屏幕上找不到它的窗口, 请结束那个程序 "
       "(或注销后重新登录), 然后再启动。"},
      {"zh-TW", "Pebblix Zuva 沒辦法打開，請把這個視窗給爸爸媽媽看",
       "Pebblix Zuva 已經開著了，找找螢幕上的那個視窗吧",
       "另一個 Pebblix Zuva 還在執行，但沒有回應。如果螢幕上找不到它的視窗，請結束那個程式"
       "（或登出再登入），然後重新啟動。"},
      {"en", "Pebblix Zuva couldn't start. Please show this window to a parent.",
       "Pebblix Zuva is already open. Look for its window on your screen.",
       "Another Pebblix Zuva is still running for this user and did not answer. If its window is "
       "nowhere on the screen, end that program (or log out and back in), then start again."},
      {"ja", "Pebblix Zuvaを起動できなかったよ。この画面をおうちの人に見せてね",
       "Pebblix Zuvaはもう開いているよ。画面の中のウィンドウを探してみてね",
       "別の Pebblix Zuva が起動したまま応答していません。画面にウィンドウが見当たらない場合は、"
       "そのプログラムを終了する（またはログアウトしてログインし直す）と、もう一度起動できます。"},
      {"ko", "Pebblix Zuva를 시작하지 못했어. 이 창을 엄마 아빠한테 보여 줘",
       "Pebblix Zuva는 벌써 열려 있어. 화면에서 그 창을 찾아봐",
       "다른 Pebblix Zuva가 실행 중이지만 응답하지 않습니다. 화면에 창이 보이지 않으면 그 "
       "프로그램을 종료하거나 로그아웃했다가 다시 로그인한 뒤 다시 시작해 주세요."},
      {"th", "เปิด Pebblix Zuva ไม่ได้ ให้พ่อแม่ดูหน้าต่างนี้หน่อยนะ",
       "Pebblix Zuva เปิดอยู่แล้วนะ ลองหาหน้าต่างของโปรแกรมบนหน้าจอดู",
       "มี Pebblix Zuva อีกตัวหนึ่งทำงานอยู่แต่ไม่ตอบสนอง หากไม่เห็นหน้าต่างบนหน้าจอ "
       "โปรดปิดโปรแกรมนั้น (หรือออกจากระบบแล้วเข้าใหม่) แล้วเปิดอีกครั้ง"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_failure_sentence(c.locale), c.failed);
    EXPECT_EQ(already_open_sentence(c.locale), c.open);
    EXPECT_EQ(not_answering_text(c.locale), c.not_answering) << c.locale;
  }
  EXPECT_EQ(start_failure_sentence("de"), start_failure_sentence("en"));
  EXPECT_EQ(not_answering_text("de"), not_answering_text("en"));
}

// The notice of a start that waits for the first: a line of its own in each of the page's locales,
// naming the program; any other locale reads the English one.
TEST(WebLanguages, TheStartingNoticeHasALineInEachLanguage) {
  std::set<std::string_view> seen;
  for (std::string_view locale : {"zh-CN", "zh-TW", "en", "ja", "ko", "th"}) {
    SCOPED_TRACE(locale);
    const std::string_view line = starting_sentence(locale);
    EXPECT_NE(line.find("Pebblix Zuva"), std::string_view::npos);
    EXPECT_TRUE(seen.insert(line).second) << "the same line as another language's";
  }
  EXPECT_EQ(starting_sentence("de"), starting_sentence("en"));
}

} // namespace
} // namespace pebblix::shell
