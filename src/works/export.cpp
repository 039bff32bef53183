/*
 * Exports works to a Pebblix folder on the desktop, either as an HTML page or as a PNG share card.
 * save_to_desktop takes the page out of a stored assistant message and injects policy and shim
 * before writing it. make_share_card has the renderer photograph a project's page, embeds that
 * picture in a card page put together by card_values and card_html, and has the card photographed
 * in turn. card_html pastes its values in as they are, so the escaping of title and child's name
 * has to happen in card_values.
 */
#include "works/export.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "works/kv_shim.hpp"
#include "works/work_page.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

// Plain ranges, because std::isalnum depends on the locale and is undefined for code points that
// don't fit an unsigned char.
bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "aba" into "aabaa" and ends. The pattern must not be empty, as
// an empty one matches everywhere and the loop would not finish.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The values are positional: persona, phrase, slogan. {m} marks where card_values puts the
// persona, because its place depends on the language: last in English, first in Japanese.
constexpr ShareCardStrings kZhCn{"小木", "和 {m} 一起做的",
                                 "Made with 小木 · 给孩子的 AI 创造工坊"};
constexpr ShareCardStrings kZhTw{"小木", "和 {m} 一起做的",
                                 "Made with 小木 · 給孩子的 AI 創作工坊"};
constexpr ShareCardStrings kEn{"Kibo", "Made with {m}",
                               "Made with Kibo · an AI creative studio for kids"};
constexpr ShareCardStrings kJa{"キボ", "{m}と一緒に作ったよ",
                               "Made with キボ · 子どものための AI 創作スタジオ"};
constexpr ShareCardStrings kKo{"키보", "{m}와 함께 만들었어요",
                               "Made with 키보 · 아이를 위한 AI 창작 스튜디오"};

// The body size must equal the size passed to card_shot, or the card is cut off or gets a margin.
// The .shot box takes the height the other parts leave, and min-height: 0 lets it shrink so that a
// long title doesn't push the footer out. Inside padding and border it is 960px wide, so a 1280 by
// 800 screenshot is shown 960 by 600, with white above and below.
constexpr std::string_view kCardStyle = R"(
* { box-sizing: border-box; margin: 0; padding: 0; }
html, body { width: 1080px; height: 1350px; }
body {
  font-family: system-ui, -apple-system, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
  padding: 56px 56px 48px 56px; display: flex; flex-direction: column;
  background: linear-gradient(160deg, #FFF7EB 0%, #FFE8DD 70%, #FFCFC0 100%);
}
.header { display: flex; align-items: center; gap: 14px; margin-bottom: 36px; }
.avatar {
  width: 56px; height: 56px; border-radius: 50%; position: relative; flex: none;
  background: radial-gradient(circle at 35% 30%, #FFFCF8, #F0E5D2); border: 1.5px solid #E5DAC4;
}
.eye { position: absolute; top: 24px; width: 6px; height: 6px; border-radius: 50%; background: #2B2342; }
.eye.l { left: 16px; } .eye.r { right: 16px; }
.brand { font-size: 24px; font-weight: 700; color: #5C4B3B; }
.brand-sub { font-size: 16px; color: #B89878; margin-top: 2px; }
.title { font-size: 64px; font-weight: 800; color: #2B2342; line-height: 1.15; word-break: break-all; margin-bottom: 10px; }
.by { font-size: 22px; font-weight: 600; color: #FF6B47; margin-bottom: 14px; }
.by b { color: #2B2342; font-weight: 800; }
.subtitle { font-size: 24px; color: #8C7558; margin-bottom: 32px; }
.subtitle b { color: #FF6B47; font-weight: 700; }
.shot {
  flex: 1; min-height: 0; position: relative; border-radius: 24px; overflow: hidden;
  border: 4px solid #fff; background: #fff; box-shadow: 0 16px 48px rgba(70, 30, 0, 0.18);
}
.shot img { width: 100%; height: 100%; object-fit: contain; object-position: center; background: #fff; display: block; }
.watermark {
  position: absolute; right: 16px; bottom: 14px; font-size: 14px; color: #fff; font-weight: 600;
  letter-spacing: 0.3px; background: rgba(0,0,0,0.55); padding: 4px 10px; border-radius: 999px;
}
.footer { text-align: center; margin-top: 28px; font-size: 18px; color: #B89878; }
.footer-text { font-weight: 600; color: #FF6B47; }
)";

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// Keeps ASCII letters and digits, "-", "_" and the ideographs from U+4E00 to U+9FFF; any other
// character becomes one underscore, so "Cat 2!" gives "Cat_2_". Slashes and dots go the same way,
// which means a title can't add a folder or an extension. Kana and Hangul are outside the range
// and turn into underscores too.
std::string sanitize_title_for_filename(std::string_view title) {
  std::string out;
  size_t i = 0;
  while (i < title.size()) {
    size_t start = i;
    // next_scalar moves i past the character, so the bytes from start to i are its original
    // encoding and can be copied without encoding it again.
    char32_t c = platform::next_scalar(title, i);
    bool keep = c == '-' || c == '_' || ascii_alnum(c) || (c >= 0x4E00 && c <= 0x9FFF);
    if (keep && c != 0xFFFD)
      out.append(title.substr(start, i - start));
    else
      out += '_';
  }
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". Both kinds of quotes are covered, which makes the result fit for attribute
// values as well. Bytes of multi-byte UTF-8 characters match none of the cases and pass through
// unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

AppResult<std::string> save_to_desktop(int64_t work_id, std::string_view title,
                                       const std::vector<ListedMessage>& chain,
                                       const platform::Paths& at) {
  // Both id and role must match, so the id of a user's message is answered as not found.
  auto it = std::find_if(chain.begin(), chain.end(), [&](const ListedMessage& m) {
    return m.id == work_id && m.role == "assistant";
  });
  if (it == chain.end())
    return std::unexpected(AppError::db_op(fmt::format("没找到 work id={}", work_id)));
  const std::string page = inject_csp_and_kv_shim(extract_html_document(it->content), "{}");
  // Must come before the path is built: an empty desktop joined with "Pebblix" is a relative path,
  // and the folder would be made in the working directory.
  if (at.desktop.empty())
    return std::unexpected(AppError::db_op("找不到桌面目录"));
  const fs::path dir = at.desktop / "Pebblix";
  std::error_code ec;
  // A folder that is already there is no error, so later exports pass through here as well.
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        AppError::db_op("创建 Pebblix 文件夹失败: " + platform::io_error_text(ec)));
  std::string stem = sanitize_title_for_filename(title);
  // Only an empty title gets here, since a rejected character still leaves an underscore: "!!!"
  // gives "___". The name holds no time stamp, so saving under the same title again aims at the
  // same file.
  if (stem.empty())
    stem = fmt::format("作品-{}", work_id);
  const fs::path file = dir / fit_file_name(stem, ".html");
  if (auto w = platform::write_file_atomic(file, page); !w)
    return std::unexpected(AppError::db_op("写文件失败: " + platform::io_error_text(w.error())));
  // A path may hold bytes that are not UTF-8, while the answer has to be text.
  return platform::lossy_utf8(file.string());
}

// Codes are compared whole, so an unset locale, "zh-CN" and unlisted ones such as "en-US" all get
// the simplified Chinese strings. An empty optional equals none of the literals, so it needs no
// check of its own. The reference points to a constant and stays valid.
const ShareCardStrings& share_card_strings(const std::optional<std::string>& locale) {
  if (locale == "ko")
    return kKo;
  if (locale == "ja")
    return kJa;
  if (locale == "en")
    return kEn;
  if (locale == "zh-TW")
    return kZhTw;
  return kZhCn;
}

std::string share_card_date(const std::optional<std::string>& locale, platform::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r fills the caller's struct, where localtime would hand out a static one that other
  // threads may overwrite.
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so January is printed as 1 here but looked up as
  // kMonths[0] in the English form.
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  if (locale == "en")
    return fmt::format("{} {}, {}", kMonths[tm.tm_mon], d, y);
  if (locale == "ja")
    return fmt::format("{}年{}月{}日", y, m, d);
  if (locale == "ko")
    return fmt::format("{}년 {}월 {}일", y, m, d);
  return fmt::format("{} 年 {} 月 {} 日", y, m, d);
}

// Title and child's name come from outside and are escaped here; persona, phrase and slogan are
// constants of this source and go in as they are. A new field with outside text needs html_escape
// too.
CardValues card_values(std::string_view title, const std::optional<std::string>& kid_name,
                       const std::optional<std::string>& locale, std::string image_base64,
                       platform::TimePoint now) {
  const ShareCardStrings& s = share_card_strings(locale);
  CardValues v;
  v.brand = "Pebblix Zuva · " + std::string(s.persona);
  v.date = share_card_date(locale, now);
  v.title = html_escape(title);
  if (kid_name) {
    std::string_view name = platform::trim_ws(*kid_name);
    // A name of nothing but spaces counts as no name: the byline stays empty and card_html leaves
    // its line out.
    if (!name.empty())
      v.byline = "<div class=\"by\">by <b>" + html_escape(name) + "</b></div>";
  }
  v.subtitle = std::string(s.with_phrase);
  // The tags are added after the phrase is chosen, so "Made with {m}" becomes "Made with
  // <b>Kibo</b>". Escaping the subtitle afterwards would show the tags as text.
  replace_all(v.subtitle, "{m}", "<b>" + std::string(s.persona) + "</b>");
  v.image_base64 = std::move(image_base64);
  v.watermark = "Pebblix Zuva · " + std::string(s.persona) + " 🍡";
  v.slogan = std::string(s.slogan);
  return v;
}

// Joins the parts without escaping, so the values must already be HTML. The class names are the
// ones kCardStyle selects on and have to change together with it.
std::string card_html(const CardValues& v) {
  std::string h = "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>";
  h += kCardStyle;
  h += "</style>\n</head>\n<body>\n";
  h += "<div class=\"header\"><div class=\"avatar\"><span class=\"eye l\"></span><span "
       "class=\"eye r\"></span></div><div><div class=\"brand\">" +
       v.brand + "</div><div class=\"brand-sub\">" + v.date + "</div></div></div>\n";
  h += "<div class=\"title\">" + v.title + "</div>\n";
  if (!v.byline.empty())
    h += v.byline + "\n";
  h += "<div class=\"subtitle\">" + v.subtitle + "</div>\n";
  // The screenshot travels inside the page as a data URI, so the card needs no second file to load
  // when it is rendered.
  h += "<div class=\"shot\"><img src=\"data:image/png;base64," + v.image_base64 +
       "\" alt=\"\"><div class=\"watermark\">" + v.watermark + "</div></div>\n";
  h += "<div class=\"footer\"><span class=\"footer-text\">" + v.slogan + "</span></div>\n";
  h += "</body>\n</html>\n";
  return h;
}

AppResult<std::string> make_share_card(const std::string& project_dir, std::string_view title,
                                       const std::optional<std::string>& kid_name,
                                       const std::optional<std::string>& locale,
                                       CardRenderer& renderer, const ShareCardOptions& options,
                                       const platform::Clock& clock, const platform::Paths& at) {
  // Wraps a text as the error type that each failing step below returns.
  auto fail = [](std::string text) { return std::unexpected(AppError::db_op(std::move(text))); };
  // A read: a last "." or ".." is resolved like any other component, inside the root.
  if (auto r = check_name_argument(project_dir, "project_dir"); !r)
    return std::unexpected(r.error());
  // The works root itself is accepted as a project here, as in the self-report of a turn.
  auto within = canonical_within_root(fs::path(project_dir), true, at);
  if (!within) {
    return std::unexpected(
        within_root_error(within.error(), "project_dir 不存在或无法解析", "project_dir 越界"));
  }
  // The page is given by its real path: a link out of the root shows nothing.
  auto index = resolve_work_file(within->folder / "index.html", at);
  if (!index)
    return fail("找不到 index.html: " + (within->folder / "index.html").string());

  auto tmp = platform::private_temp_dir();
  if (!tmp)
    return fail("临时目录: " + tmp.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  // The folder name carries the clock's milliseconds, which keeps exports made at different
  // moments apart.
  const fs::path work = *tmp / fmt::format("pebblix_share_{}", ms.count());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec)
    return fail("临时目录: " + platform::io_error_text(ec));
  const fs::path project_png = work / "project.png";
  const fs::path card_page = work / "card.html";

  auto shot = renderer.work_shot(*index, 1280, 800, options.deadline, options.stop);
  if (!shot)
    return fail("chrome 拍项目截图失败: " + shot.error());
  // Mode 0600 leaves the intermediate picture readable by its owner alone; the card page below is
  // written the same way.
  if (auto w = platform::write_file_atomic(project_png, *shot, 0600); !w)
    return fail("临时目录: " + platform::io_error_text(w.error()));
  auto png = platform::read_file(project_png);
  if (!png)
    return fail("读截图: " + platform::io_error_text(png.error()));

  // Read once for both the date printed on the card and the stamp in the file name, so the two
  // agree even when rendering runs past midnight.
  const auto now = clock.now();
  const std::string html =
      card_html(card_values(title, kid_name, locale, platform::base64_encode(*png), now));
  if (auto w = platform::write_file_atomic(card_page, html, 0600); !w)
    return fail("写 card 模板: " + platform::io_error_text(w.error()));

  // The HTML is handed over as a string, and 1080 by 1350 repeats the body size set in kCardStyle.
  auto card = renderer.card_shot(html, 1080, 1350, options.deadline, options.stop);
  if (!card)
    return fail("chrome 合成 card 失败: " + card.error());

  if (at.desktop.empty())
    return fail("找不到桌面目录");
  const fs::path dir = at.desktop / "Pebblix";
  fs::create_directories(dir, ec);
  if (ec)
    return fail("建 Pebblix 桌面文件夹: " + platform::io_error_text(ec));
  std::string stem = sanitize_title_for_filename(title);
  if (stem.empty())
    stem = "artwork";
  // The stamp sets cards of the same title apart: "Cat 2" gives a name that starts with
  // "Pebblix-Cat_2-", followed by the stamp and ".png".
  const std::string suffix = "-" + platform::file_stamp_local(now) + ".png";
  const fs::path card_file = dir / fit_file_name("Pebblix-" + stem, suffix);
  // Through a sibling and a rename: a card of the same name stays whole if this write fails.
  if (auto w = platform::write_file_atomic(card_file, *card); !w)
    return fail("复制到桌面: " + platform::io_error_text(w.error()));
  // The error code is not looked at: the card is already on the desktop, so a leftover temporary
  // folder must not turn the export into a failure.
  fs::remove_all(work, ec);
  return platform::lossy_utf8(card_file.string());
}

} // namespace pebblix::works
