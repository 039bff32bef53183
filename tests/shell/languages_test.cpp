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
      {"zh-CN", "Pebblix\u00a0Zuva 没能打开, 请把这个窗口给爸爸妈妈看",
       "Pebblix\u00a0Zuva 已经开着了, 找找屏幕上的那个窗口吧",
       "已经在运行的 Pebblix\u00a0Zuva 没有响应。如果在屏幕上找不到它的窗口，"
       "请先强制关闭它（或者注销后重新登录），再重新打开 Pebblix\u00a0Zuva。"},
      {"zh-TW", "Pebblix\u00a0Zuva 沒辦法打開，請把這個視窗給爸爸媽媽看",
       "Pebblix\u00a0Zuva 已經開著了，找找螢幕上的那個視窗吧",
       "已經在執行的 Pebblix\u00a0Zuva 沒有回應。如果在螢幕上找不到它的視窗，"
       "請先強制關閉它（或登出後重新登入），再重新開啟 Pebblix\u00a0Zuva。"},
      {"en", "Pebblix\u00a0Zuva couldn't start. Please show this window to a parent.",
       "Pebblix\u00a0Zuva is already open. Look for its window on your screen.",
       "Pebblix\u00a0Zuva is already running but isn't responding. If you can't find its window on "
       "the screen, force it to quit (or log out and back in), then start Pebblix\u00a0Zuva "
       "again."},
      {"ja", "Pebblix\u00a0Zuvaを起動できなかったよ。この画面をおうちの人に見せてね",
       "Pebblix\u00a0Zuvaはもう開いているよ。画面の中のウィンドウを探してみてね",
       "すでに起動しているPebblix\u00a0Zuvaが応答していません。画面にウィンドウが見つからない場合は"
       "、"
       "そのPebblix\u00a0Zuvaを強制終了するか、いったんログアウトしてログインし直してください。"
       "そのあとで、もう一度起動してください。"},
      {"ko", "Pebblix\u00a0Zuva를 시작하지 못했어. 이 창을 엄마 아빠한테 보여 줘",
       "Pebblix\u00a0Zuva는 벌써 열려 있어. 화면에서 그 창을 찾아봐",
       "이미 실행 중인 Pebblix\u00a0Zuva가 응답하지 않습니다. 화면에서 창을 찾을 수 없다면 "
       "그 프로그램을 강제로 종료하거나 로그아웃 후 다시 로그인한 다음, "
       "Pebblix\u00a0Zuva를 새로 시작해 주세요."},
      {"th", "เปิด Pebblix\u00a0Zuva ไม่ได้ ให้พ่อแม่ดูหน้าต่างนี้หน่อยนะ",
       "Pebblix\u00a0Zuva เปิดอยู่แล้วนะ ลองหาหน้าต่างของโปรแกรมบนหน้าจอดู",
       "Pebblix\u00a0Zuva ที่เปิดอยู่แล้วไม่ตอบสนอง หากไม่พบหน้าต่างของโปรแกรมบนหน้าจอ "
       "โปรดบังคับปิดโปรแกรมนั้น (หรือออกจากระบบแล้วเข้าสู่ระบบใหม่) แล้วเปิด Pebblix\u00a0Zuva อีกครั้ง"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_failure_sentence(c.locale), c.failed);
    EXPECT_EQ(already_open_sentence(c.locale), c.open);
    EXPECT_EQ(not_answering_text(c.locale), c.not_answering) << c.locale;
  }
  EXPECT_EQ(start_failure_sentence("de"), start_failure_sentence("en"));
  EXPECT_EQ(not_answering_text("de"), not_answering_text("en"));
}

// A work's dialog speaks the page's language: the page's own OK and Cancel, and the way out a
// loop of dialogs is offered.
TEST(WebLanguages, AWorksDialogInEachLanguage) {
  struct Case {
    std::string_view locale, ok, cancel, stop;
  } cases[] = {
      {"zh-CN", "确定", "取消", "不让这个作品再弹窗"},
      {"zh-TW", "確定", "取消", "不讓這個作品再跳出視窗"},
      {"en", "OK", "Cancel", "Don't let this work show more pop-ups"},
      {"ja", "OK", "キャンセル", "この作品のポップアップをもう出さない"},
      {"ko", "확인", "취소", "이 작품이 팝업 창을 더 띄우지 못하게 하기"},
      {"th", "ตกลง", "ยกเลิก", "ไม่ให้ผลงานนี้เด้งหน้าต่างขึ้นมาอีก"},
      {"de", "OK", "Cancel", "Don't let this work show more pop-ups"},
  };
  for (const auto& c : cases) {
    const WorkDialogTexts& t = work_dialog_texts(c.locale);
    EXPECT_EQ(t.ok, c.ok) << c.locale;
    EXPECT_EQ(t.cancel, c.cancel) << c.locale;
    EXPECT_EQ(t.stop_dialogs, c.stop) << c.locale;
  }
}

// The notice of a start that waits for the first: a line of its own in each of the page's locales,
// naming the program, kept whole; any other locale reads the English one.
TEST(WebLanguages, TheStartingNoticeHasALineInEachLanguage) {
  std::set<std::string_view> seen;
  for (std::string_view locale : {"zh-CN", "zh-TW", "en", "ja", "ko", "th"}) {
    SCOPED_TRACE(locale);
    const std::string_view line = starting_sentence(locale);
    EXPECT_NE(line.find("Pebblix\u00a0Zuva"), std::string_view::npos);
    EXPECT_TRUE(seen.insert(line).second) << "the same line as another language's";
  }
  EXPECT_EQ(starting_sentence("de"), starting_sentence("en"));
}

} // namespace
} // namespace pebblix::shell
