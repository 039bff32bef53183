#include "shell/languages.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"

namespace pebblix::shell {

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

std::string_view first_page_locale(const std::vector<std::string_view>& glib_names) {
  const std::vector<std::string> tags = web_languages(glib_names);
  return page_locale(tags.empty() ? std::string_view("en") : std::string_view(tags.front()));
}

namespace {

struct Sentences {
  std::string_view locale;
  std::string_view failed;
  std::string_view already_open;
  std::string_view not_answering; // for a parent, below already_open
};

constexpr Sentences kSentences[] = {
    {"zh-CN", "Pebblix Zuva 没能打开, 请把这个窗口给爸爸妈妈看",
     "Pebblix Zuva 已经开着了, 找找屏幕上的那个窗口吧",
     "另一个 Pebblix Zuva 还在运行, 但没有回应。"
     "如果屏幕上找不到它的窗口, 请结束那个程序 (或注销后重新登录), 然后再启动。"},
    {"zh-TW", "Pebblix Zuva 沒辦法打開，請把這個視窗給爸爸媽媽看",
     "Pebblix Zuva 已經開著了，找找螢幕上的那個視窗吧",
     "另一個 Pebblix Zuva 還在執行，但沒有回應。"
     "如果螢幕上找不到它的視窗，請結束那個程式（或登出再登入），然後重新啟動。"},
    {"en", "Pebblix Zuva couldn't start. Please show this window to a parent.",
     "Pebblix Zuva is already open. Look for its window on your screen.",
     "Another Pebblix Zuva is still running for this user and did not answer. If its window is "
     "nowhere on the screen, end that program (or log out and back in), then start again."},
    {"ja", "Pebblix Zuvaを起動できなかったよ。この画面をおうちの人に見せてね",
     "Pebblix Zuvaはもう開いているよ。画面の中のウィンドウを探してみてね",
     "別の Pebblix Zuva が起動したまま応答していません。"
     "画面にウィンドウが見当たらない場合は、"
     "そのプログラムを終了する（またはログアウトしてログインし直す）と、もう一度起動できます。"},
    {"ko", "Pebblix Zuva를 시작하지 못했어. 이 창을 엄마 아빠한테 보여 줘",
     "Pebblix Zuva는 벌써 열려 있어. 화면에서 그 창을 찾아봐",
     "다른 Pebblix Zuva가 실행 중이지만 응답하지 않습니다. "
     "화면에 창이 보이지 않으면 그 프로그램을 종료하거나 로그아웃했다가 다시 로그인한 뒤 "
     "다시 시작해 주세요."},
    {"th", "เปิด Pebblix Zuva ไม่ได้ ให้พ่อแม่ดูหน้าต่างนี้หน่อยนะ",
     "Pebblix Zuva เปิดอยู่แล้วนะ ลองหาหน้าต่างของโปรแกรมบนหน้าจอดู",
     "มี Pebblix Zuva อีกตัวหนึ่งทำงานอยู่แต่ไม่ตอบสนอง หากไม่เห็นหน้าต่างบนหน้าจอ "
     "โปรดปิดโปรแกรมนั้น (หรือออกจากระบบแล้วเข้าใหม่) แล้วเปิดอีกครั้ง"},
};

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

namespace {

constexpr std::pair<std::string_view, std::string_view> kStarting[] = {
    {"zh-CN", "Pebblix Zuva 正在打开, 稍等一下哦"},
    {"zh-TW", "Pebblix Zuva 正在打開，稍等一下喔"},
    {"en", "Pebblix Zuva is starting. Just a moment…"},
    {"ja", "Pebblix Zuvaを開いているよ。ちょっと待ってね"},
    {"ko", "Pebblix Zuva를 여는 중이야. 잠깐만 기다려 줘"},
    {"th", "กำลังเปิด Pebblix Zuva รอแป๊บนึงนะ"},
};

} // namespace

std::string_view starting_sentence(std::string_view locale) {
  for (const auto& [l, text] : kStarting)
    if (l == locale)
      return text;
  return kStarting[2].second;
}

} // namespace pebblix::shell
