/*
 * Turns GLib's language names into web language tags, settles on one of six page locales and looks
 * up the fixed sentences of the native windows. first_page_locale() runs web_languages() and then
 * page_locale(), and its result is the key for the lookups at the end. The tables are constants,
 * so the lookups share no changing state, and the views and references they return stay valid for
 * the whole run. A locale without a row gets the English texts.
 */
#include "shell/languages.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"

namespace pebblix::shell {

// Keeps GLib's order of preference and drops repeats: "zh_CN.UTF-8", "zh_CN", "zh", "C" become
// "zh-cn", "zh". The result is empty when only "C" or "POSIX" is listed.
std::vector<std::string> web_languages(const std::vector<std::string_view>& glib_names) {
  std::vector<std::string> out;
  for (std::string_view name : glib_names) {
    if (name.empty() || name == "C" || name == "POSIX")
      continue;
    // GLib also lists each name with its codeset or modifier; the plain form follows it.
    if (name.find_first_of(".@") != std::string_view::npos)
      continue;
    std::string tag = platform::to_lower_ascii(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end())
      out.push_back(std::move(tag));
  }
  return out;
}

// Compares in lower case, and returns literals because `s` ends with the call. The Simplified
// Chinese tests must stay ahead of the general "zh" one: "zh-Hans-HK" gives zh-CN, "zh-HK" gives
// zh-TW. Languages without a page locale, such as "fr", give en.
std::string_view page_locale(std::string_view tag) {
  const std::string s = platform::to_lower_ascii(tag.empty() ? std::string_view("en") : tag);
  if (s == "zh-cn" || s.starts_with("zh-hans") || s == "zh")
    return "zh-CN";
  // Every other Chinese tag, "zh-SG" included.
  if (s.starts_with("zh"))
    return "zh-TW";
  if (s.starts_with("ko"))
    return "ko";
  if (s.starts_with("ja"))
    return "ja";
  if (s.starts_with("th"))
    return "th";
  return "en";
}

// Only the first tag counts: "fr_FR", "fr", "ja" gives en, although Japanese is on the list. An
// empty list gives en too.
std::string_view first_page_locale(const std::vector<std::string_view>& glib_names) {
  const std::vector<std::string> tags = web_languages(glib_names);
  return page_locale(tags.empty() ? std::string_view("en") : std::string_view(tags.front()));
}

namespace {

// In every line below a no-break space keeps the program's name whole: a dialog's label may wrap
// at any space.
struct Sentences {
  // The rows below are filled by position, so a field added or moved here must be matched in each
  // of them.
  std::string_view locale;
  std::string_view failed;
  std::string_view already_open;
  std::string_view not_answering; // for a parent, below already_open
  WorkDialogTexts work_dialog;
};

// The English row must stay third, since sentences() falls back to it by index. The keys are
// spelled exactly as page_locale() returns them.
constexpr Sentences kSentences[] = {
    {"zh-CN",
     "Pebblix\u00a0Zuva 没能打开, 请把这个窗口给爸爸妈妈看",
     "Pebblix\u00a0Zuva 已经开着了, 找找屏幕上的那个窗口吧",
     "已经在运行的 Pebblix\u00a0Zuva 没有响应。如果在屏幕上找不到它的窗口，"
     "请先强制关闭它（或者注销后重新登录），再重新打开 Pebblix\u00a0Zuva。",
     {"确定", "取消", "不让这个作品再弹窗"}},
    {"zh-TW",
     "Pebblix\u00a0Zuva 沒辦法打開，請把這個視窗給爸爸媽媽看",
     "Pebblix\u00a0Zuva 已經開著了，找找螢幕上的那個視窗吧",
     "已經在執行的 Pebblix\u00a0Zuva 沒有回應。如果在螢幕上找不到它的視窗，"
     "請先強制關閉它（或登出後重新登入），再重新開啟 Pebblix\u00a0Zuva。",
     {"確定", "取消", "不讓這個作品再跳出視窗"}},
    {"en",
     "Pebblix\u00a0Zuva couldn't start. Please show this window to a parent.",
     "Pebblix\u00a0Zuva is already open. Look for its window on your screen.",
     "Pebblix\u00a0Zuva is already running but isn't responding. If you can't find its window on "
     "the screen, force it to quit (or log out and back in), then start Pebblix\u00a0Zuva again.",
     {"OK", "Cancel", "Don't let this work show more pop-ups"}},
    {"ja",
     "Pebblix\u00a0Zuvaを起動できなかったよ。この画面をおうちの人に見せてね",
     "Pebblix\u00a0Zuvaはもう開いているよ。画面の中のウィンドウを探してみてね",
     "すでに起動しているPebblix\u00a0Zuvaが応答していません。画面にウィンドウが見つからない場合は、"
     "そのPebblix\u00a0Zuvaを強制終了するか、いったんログアウトしてログインし直してください。"
     "そのあとで、もう一度起動してください。",
     {"OK", "キャンセル", "この作品のポップアップをもう出さない"}},
    {"ko",
     "Pebblix\u00a0Zuva를 시작하지 못했어. 이 창을 엄마 아빠한테 보여 줘",
     "Pebblix\u00a0Zuva는 벌써 열려 있어. 화면에서 그 창을 찾아봐",
     "이미 실행 중인 Pebblix\u00a0Zuva가 응답하지 않습니다. 화면에서 창을 찾을 수 없다면 "
     "그 프로그램을 강제로 종료하거나 로그아웃 후 다시 로그인한 다음, "
     "Pebblix\u00a0Zuva를 새로 시작해 주세요.",
     {"확인", "취소", "이 작품이 팝업 창을 더 띄우지 못하게 하기"}},
    {"th",
     "เปิด Pebblix\u00a0Zuva ไม่ได้ ให้พ่อแม่ดูหน้าต่างนี้หน่อยนะ",
     "Pebblix\u00a0Zuva เปิดอยู่แล้วนะ ลองหาหน้าต่างของโปรแกรมบนหน้าจอดู",
     "Pebblix\u00a0Zuva ที่เปิดอยู่แล้วไม่ตอบสนอง หากไม่พบหน้าต่างของโปรแกรมบนหน้าจอ "
     "โปรดบังคับปิดโปรแกรมนั้น (หรือออกจากระบบแล้วเข้าสู่ระบบใหม่) แล้วเปิด Pebblix\u00a0Zuva อีกครั้ง",
     {"ตกลง", "ยกเลิก", "ไม่ให้ผลงานนี้เด้งหน้าต่างขึ้นมาอีก"}},
};

// The match is exact and minds case: "zh-cn" finds no row and gets English, so callers should pass
// a result of page_locale() or first_page_locale() and not a raw tag.
const Sentences& sentences(std::string_view locale) {
  for (const Sentences& s : kSentences)
    if (s.locale == locale)
      return s;
  return kSentences[2];
}

} // namespace

std::string_view start_failure_sentence(std::string_view locale) {
  return sentences(locale).failed;
}

std::string_view already_open_sentence(std::string_view locale) {
  return sentences(locale).already_open;
}

std::string_view not_answering_text(std::string_view locale) {
  return sentences(locale).not_answering;
}

// Refers into the constant table, so a caller may keep the reference.
const WorkDialogTexts& work_dialog_texts(std::string_view locale) {
  return sentences(locale).work_dialog;
}

namespace {

// A table apart from kSentences but with the same keys: a new locale needs a row in both, or one
// of its windows would speak English. Here too the English row must stay third.
constexpr std::pair<std::string_view, std::string_view> kStarting[] = {
    {"zh-CN", "Pebblix\u00a0Zuva 正在打开, 稍等一下哦"},
    {"zh-TW", "Pebblix\u00a0Zuva 正在打開，稍等一下喔"},
    {"en", "Pebblix\u00a0Zuva is starting. Just a moment…"},
    {"ja", "Pebblix\u00a0Zuvaを開いているよ。ちょっと待ってね"},
    {"ko", "Pebblix\u00a0Zuva를 여는 중이야. 잠깐만 기다려 줘"},
    {"th", "กำลังเปิด Pebblix\u00a0Zuva รอแป๊บนึงนะ"},
};

} // namespace

// The same exact match and fallback as in sentences(): "ko" gives the Korean line, "fr" the
// English one.
std::string_view starting_sentence(std::string_view locale) {
  for (const auto& [l, text] : kStarting)
    if (l == locale)
      return text;
  return kStarting[2].second;
}

} // namespace pebblix::shell
