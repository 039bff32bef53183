/*
 * Checks the two ways a finished work reaches the desktop: as a saved HTML page and as a share
 * card picture. The first tests cover the pieces: file names, escaping, locale texts and dates.
 * After that save_to_desktop runs on a chain of messages, and make_share_card on a work folder
 * with FakeRenderer in place of a browser. The card path checks the folder, asks for a picture of
 * the work, puts it into the card's HTML, asks for a picture of that and copies the result to the
 * desktop. The fake records its requests, so a test can also prove that a step was not reached.
 */
#include "works/export.hpp"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

// 2025-03-01 09:30 UTC. Because the instant is fixed, two cards with one title get the same file
// name, which the atomic copy test relies on.
const platform::FixedClock kClock(platform::from_unix_seconds(1'740'821'400));

fs::path desktop() {
  return pebblix::test::current_home().home() / "Desktop";
}

TEST(Filenames, SanitiseFitAndUrl) {
  // One underscore replaces one character, not one byte: the emoji takes four bytes in UTF-8 and
  // gives a single "_". Chinese characters are kept.
  EXPECT_EQ(sanitize_title_for_filename("我的 游戏!"), "我的_游戏_");
  EXPECT_EQ(sanitize_title_for_filename("🎮"), "_");
  EXPECT_EQ(sanitize_title_for_filename("a-b_C9 ."), "a-b_C9__");
  std::string long_title;
  for (int i = 0; i < 100; ++i)
    long_title += "游";
  // The title is 100 characters of three bytes, 300 in all. The suffix takes 20 of the 255 bytes
  // allowed, which leaves 235, so at most 78 whole characters (234 bytes) can stay.
  std::string name = fit_file_name(long_title, "-20250301_093000.png");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("-20250301_093000.png"));
  EXPECT_EQ((name.size() - 20) % 3, 0u); // cut between characters
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST(CardPage, LocalesAndEscaping) {
  // card_values does the escaping, so the title and the trimmed author come back ready to insert.
  // The bold tags in the subtitle and byline are its own and must stay live markup.
  auto en = card_values("<b>Snake & \"Co\"</b>", std::string("  Amy <3 "), std::string("en"),
                        "QUJD", kClock.now());
  EXPECT_EQ(en.brand, "Pebblix Zuva · Kibo");
  EXPECT_EQ(en.subtitle, "Made with <b>Kibo</b>");
  EXPECT_EQ(en.title, "&lt;b&gt;Snake &amp; &quot;Co&quot;&lt;/b&gt;");
  EXPECT_EQ(en.byline, "<div class=\"by\">by <b>Amy &lt;3</b></div>");
  EXPECT_EQ(en.watermark, "Pebblix Zuva · Kibo 🍡");
  EXPECT_EQ(en.slogan, "Made with Kibo · an AI creative studio for kids");
  std::string html = card_html(en);
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  // The picture travels inside the page as a data URL, so the card needs no second file to show
  // it.
  EXPECT_NE(html.find("<img src=\"data:image/png;base64,QUJD\" alt=\"\">"), std::string::npos);
  EXPECT_EQ(html.find("<b>Snake"), std::string::npos);

  struct Case {
    std::optional<std::string> locale;
    std::string brand, subtitle, slogan;
  };
  // Locales match as whole strings: "en-US" gets the default texts and not those of "en", just
  // like "th" or no locale. "zh-TW" differs from the default in the slogan alone.
  const std::vector<Case> cases = {
      {std::nullopt, "Pebblix Zuva · 小木", "和 <b>小木</b> 一起做的",
       "Made with 小木 · 给孩子的 AI 创造工坊"},
      {"en-US", "Pebblix Zuva · 小木", "和 <b>小木</b> 一起做的",
       "Made with 小木 · 给孩子的 AI 创造工坊"},
      {"zh-TW", "Pebblix Zuva · 小木", "和 <b>小木</b> 一起做的",
       "Made with 小木 · 給孩子的 AI 創作工坊"},
      {"ja", "Pebblix Zuva · キボ", "<b>キボ</b>と一緒に作ったよ",
       "Made with キボ · 子どものための AI 創作スタジオ"},
      {"ko", "Pebblix Zuva · 키보", "<b>키보</b>와 함께 만들었어요",
       "Made with 키보 · 아이를 위한 AI 창작 스튜디오"},
      {"th", "Pebblix Zuva · 小木", "和 <b>小木</b> 一起做的",
       "Made with 小木 · 给孩子的 AI 创造工坊"},
  };
  for (const auto& c : cases) {
    // An author name of blanks counts as none, so the whole byline is left out.
    auto v = card_values("t", std::string("   "), c.locale, "", kClock.now());
    EXPECT_EQ(v.brand, c.brand) << c.locale.value_or("none");
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.slogan, c.slogan);
    EXPECT_EQ(v.byline, "");
  }
}

// The date follows the local time zone, so the zone is pinned first. Ten hours behind UTC, the
// same instant would still be 28 February.
TEST(CardPage, DatesPerLanguageInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = kClock.now();
  EXPECT_EQ(share_card_date(std::string("en"), t), "Mar 1, 2025");
  EXPECT_EQ(share_card_date(std::nullopt, t), "2025 年 3 月 1 日");
  EXPECT_EQ(share_card_date(std::string("ja"), t), "2025年3月1日");
  EXPECT_EQ(share_card_date(std::string("ko"), t), "2025년 3월 1일");
}

TEST(SaveToDesktop, WritesThePageWithAnEmptyStore) {
  // The page is what stands inside the code fence of message 2; the words before it must not reach
  // the file.
  std::vector<ListedMessage> chain = {
      {1, "user", std::nullopt, "make a game"},
      {2, "assistant", 1, "Here:\n```html\n<html><head></head><body>g</body></html>\n```"},
  };
  auto r = save_to_desktop(2, "我的 游戏!", chain, paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (desktop() / "Pebblix" / "我的_游戏_.html").string());
  EXPECT_EQ(read_text(*r),
            inject_csp_and_kv_shim("<html><head></head><body>g</body></html>", "{}"));
  // With an empty title the file is named after the message id.
  auto empty = save_to_desktop(2, "", chain, paths());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::path(*empty).filename(), "作品-2.html");
  // A user's message, an id that is not in the chain and a negative id all give the same error
  // text.
  for (int64_t id : {1, 3, -2}) {
    auto e = save_to_desktop(id, "t", chain, paths());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "没找到 work id=" + std::to_string(id));
  }
}

TEST(SaveToDesktop, FollowsXdgDesktopDir) {
  // Has to be written before home_paths() is called below, since that call reads it. $HOME in the
  // value must come out as the test's own home folder.
  write_text(pebblix::test::current_home().home() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // This answer is bare HTML without a code fence, and it is accepted as the page too.
  std::vector<ListedMessage> chain = {{9, "assistant", std::nullopt, "<html></html>"}};
  // The desktop as start-up reads it from user-dirs.dirs.
  auto r = save_to_desktop(9, "t", chain, platform::home_paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(
      *r, (pebblix::test::current_home().home() / "Schreibtisch" / "Pebblix" / "t.html").string());
}

// Records what it was asked and answers with what the case scripted.
struct FakeRenderer : CardRenderer {
  struct Call {
    std::string what; // the page's path or the card's text
    int width, height;
    std::chrono::milliseconds deadline;
  };
  // Kept apart so that the size of each list tells how often that kind of picture was asked for.
  std::vector<Call> works, cards;
  // Not real images. The bytes are passed on undecoded, which lets a test follow them into the
  // card's base64 text and the desktop file.
  std::expected<std::string, std::string> work = std::string("\x89PNG project");
  std::expected<std::string, std::string> card = std::string("\x89PNG card");
  std::expected<std::string, std::string> work_shot(const fs::path& page, int w, int h,
                                                    std::chrono::milliseconds d,
                                                    std::stop_token) override {
    // Recorded before answering, so a shot that is scripted to fail still counts as asked for.
    works.push_back({page.string(), w, h, d});
    return work;
  }
  std::expected<std::string, std::string> card_shot(const std::string& html, int w, int h,
                                                    std::chrono::milliseconds d,
                                                    std::stop_token) override {
    cards.push_back({html, w, h, d});
    return card;
  }
};

// Leaves only the folder, the renderer and the options to vary. The brackets in the title need
// escaping in the HTML and replacing in the file name.
AppResult<std::string> card_of(const std::string& dir, FakeRenderer& r,
                               const ShareCardOptions& o = {}) {
  return make_share_card(dir, "My <Snake>", std::string("Amy"), std::string("en"), r, o, kClock,
                         paths());
}

// The folders that make_share_card has left behind. If there is no temp folder at all, the list is
// empty as well.
std::vector<fs::path> share_folders() {
  std::vector<fs::path> out;
  auto tmp = platform::private_temp_dir();
  if (tmp && fs::exists(*tmp))
    for (const auto& e : fs::directory_iterator(*tmp))
      if (e.path().filename().string().starts_with("pebblix_share_"))
        out.push_back(e.path());
  return out;
}

TEST(ShareCard, TheWorkThenTheCardThenTheDesktop) {
  fs::path w = make_work("20250301_093000_snake game", "<html><h1>Snake</h1></html>");
  FakeRenderer r;
  ShareCardOptions o;
  o.deadline = std::chrono::seconds(7);
  auto made = card_of(w.string(), r, o);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const fs::path card(*made);
  EXPECT_EQ(card.parent_path(), desktop() / "Pebblix");
  // The space and both brackets have each become an underscore. Only the first seven digits of the
  // timestamp are compared.
  EXPECT_TRUE(card.filename().string().starts_with("Pebblix-My__Snake_-2025030")) << card;
  EXPECT_EQ(read_text(card), "\x89PNG card");
  // The work by its real path at the frame's size, then the card around its picture.
  ASSERT_EQ(r.works.size(), 1u);
  EXPECT_EQ(r.works[0].what, (canon(w) / "index.html").string());
  EXPECT_EQ(std::pair(r.works[0].width, r.works[0].height), std::pair(1280, 800));
  ASSERT_EQ(r.cards.size(), 1u);
  EXPECT_EQ(std::pair(r.cards[0].width, r.cards[0].height), std::pair(1080, 1350));
  EXPECT_EQ(r.works[0].deadline, std::chrono::seconds(7));
  // Both shots get the full seven seconds; the time is not split between them.
  EXPECT_EQ(r.cards[0].deadline, std::chrono::seconds(7));
  const std::string& html = r.cards[0].what;
  // This also proves the order: the card can hold the work's picture only if that was taken first.
  EXPECT_NE(html.find("data:image/png;base64," + platform::base64_encode("\x89PNG project")),
            std::string::npos);
  EXPECT_NE(html.find("My &lt;Snake&gt;"), std::string::npos);
  EXPECT_NE(html.find("by <b>Amy</b>"), std::string::npos);
  EXPECT_TRUE(share_folders().empty()) << "the work folder goes after a successful card";
}

TEST(ShareCard, FailedScreenshotsKeepTheirTextsAndLeaveTheWorkFolder) {
  fs::path w = make_work("w");
  struct Case {
    std::expected<std::string, std::string> work, card;
    std::string error;
    size_t cards_asked;
  };
  // The failure texts are scripted, so no row really waits 20 seconds. A failed first shot ends
  // the run with the card never asked for, hence the 0.
  const std::vector<Case> cases = {
      {std::unexpected("超时 20s, 已终止"), "png", "chrome 拍项目截图失败: 超时 20s, 已终止", 0},
      {std::unexpected("已取消"), "png", "chrome 拍项目截图失败: 已取消", 0},
      {"png", std::unexpected("web 进程意外结束"), "chrome 合成 card 失败: web 进程意外结束", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeRenderer r;
    r.work = c.work;
    r.card = c.card;
    auto made = card_of(w.string(), r);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.error);
    EXPECT_EQ(r.cards.size(), c.cards_asked);
  }
  // Passes if the folder is absent or empty; what matters is that no card is in it.
  EXPECT_FALSE(fs::exists(desktop() / "Pebblix") && !fs::is_empty(desktop() / "Pebblix"));
  ASSERT_EQ(share_folders().size(), 1u); // the same millisecond of the fixed clock
  // Only the third row gets a picture of the work. It is saved before the card is asked for and
  // stays when the card fails.
  EXPECT_TRUE(fs::exists(share_folders()[0] / "project.png"));
}

TEST(ShareCard, RefusalsBeforeAnyScreenshot) {
  // One renderer serves all three calls, so the single check at the end covers them together.
  FakeRenderer r;
  const fs::path home = pebblix::test::current_home().home();
  // The home folder exists and fails on its place. "gone" further down would lie under the root
  // but cannot be resolved, so it gets a different text.
  auto outside = card_of(home.string(), r);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "project_dir 越界: " + canon(home).string() + " 不在 " +
                                        canon(root()).string() + " 下");
  fs::create_directories(root() / "empty");
  auto no_index = card_of((root() / "empty").string(), r);
  ASSERT_FALSE(no_index.has_value());
  EXPECT_TRUE(no_index.error().text().starts_with("找不到 index.html: "));
  auto missing = card_of((root() / "gone").string(), r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("project_dir 不存在或无法解析: "));
  EXPECT_TRUE(r.works.empty());
}

// A last "." or ".." is resolved, and what it resolves to must lie inside the root.
TEST(ShareCard, ALastDotOrDotDotIsResolvedInsideTheRoot) {
  fs::path w = make_work("w");
  // Must exist, because "sub/.." is resolved on the file system and not by shortening the text.
  fs::create_directories(w / "sub");
  const fs::path elsewhere = pebblix::test::current_home().home() / "elsewhere" / "deep";
  fs::create_directories(elsewhere);
  // Shortening "escape/.." as text would give the root, and with it the error about index.html.
  // Following the link first gives "elsewhere", the parent of "deep", which lies outside.
  fs::create_symlink(elsewhere, root() / "escape");
  struct Case {
    fs::path dir;
    std::string error; // empty: the card of w
  };
  const std::string outside_root = " 不在 " + canon(root()).string() + " 下";
  // The parent of w is the root itself: within bounds but without an index.html, so its error
  // differs from that of the root's own parent.
  const std::vector<Case> cases = {
      {w / ".", ""},
      {w / "sub" / "..", ""},
      {fs::path(w.string() + "/sub/../"), ""},
      {w / "..", "找不到 index.html: " + (canon(root()) / "index.html").string()},
      {root() / "..", "project_dir 越界: " + canon(root() / "..").string() + outside_root},
      // The link is followed first: its parent lies outside.
      {root() / "escape" / "..",
       "project_dir 越界: " + canon(elsewhere / "..").string() + outside_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    FakeRenderer r;
    auto made = card_of(c.dir.string(), r);
    if (c.error.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().text();
      ASSERT_EQ(r.works.size(), 1u);
      EXPECT_EQ(r.works[0].what, (canon(w) / "index.html").string());
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text(), c.error);
      EXPECT_TRUE(r.works.empty());
    }
  }
}

// A write that fails on the desktop leaves the card that was there whole.
TEST(ShareCard, TheDesktopCopyIsAtomic) {
  fs::path w = make_work("w");
  FakeRenderer first;
  // Written before the limit is lowered, since 100,000 bytes would not fit under 65,536 either.
  first.card = std::string(100'000, 'o');
  auto made = card_of(w.string(), first);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ASSERT_EQ(read_text(*made), std::string(100'000, 'o'));

  // Larger files than 64 KiB cannot be written now (root writes past permissions, not this).
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG. By default the signal would end
  // the whole test process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  FakeRenderer second;
  second.card = std::string(200'000, 'n');
  // Same title and same instant, so this card aims at the first one's file name. Writing straight
  // into that file would have destroyed the old card before the failure showed.
  auto failed = card_of(w.string(), second);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is back before the first check, so a failing assertion cannot leave later tests
  // with the small one.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("复制到桌面: File too large"))
      << failed.error().text();
  EXPECT_EQ(read_text(*made), std::string(100'000, 'o'));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(desktop() / "Pebblix"))
    left.push_back(e.path().filename().string());
  // The old card is the only name left, so no partly written copy stays beside it.
  EXPECT_EQ(left, std::vector<std::string>{fs::path(*made).filename().string()});
}

} // namespace
} // namespace pebblix::works
