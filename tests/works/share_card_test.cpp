#include "works/export.hpp"

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

const platform::FixedClock kClock(platform::from_unix_seconds(1'740'821'400));

fs::path desktop() {
  return pebblix::test::current_home().home() / "Desktop";
}

// Width and height from a PNG's IHDR.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.substr(1, 3) != "PNG")
    return {0, 0};
  return {be(16), be(20)};
}

TEST(Filenames, SanitiseFitAndUrl) {
  EXPECT_EQ(sanitize_title_for_filename("我的 游戏!"), "我的_游戏_");
  EXPECT_EQ(sanitize_title_for_filename("🎮"), "_");
  EXPECT_EQ(sanitize_title_for_filename("a-b_C9 ."), "a-b_C9__");
  std::string long_title;
  for (int i = 0; i < 100; ++i)
    long_title += "游";
  std::string name = fit_file_name(long_title, "-20250301_093000.png");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("-20250301_093000.png"));
  EXPECT_EQ((name.size() - 20) % 3, 0u); // cut between characters
  EXPECT_EQ(file_url("/home/kid/Pebblix/my game #1/100%/游.html"),
            "file:///home/kid/Pebblix/my%20game%20%231/100%25/%E6%B8%B8.html");
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST(CardPage, LocalesAndEscaping) {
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
  EXPECT_NE(html.find("<img src=\"data:image/png;base64,QUJD\" alt=\"\">"), std::string::npos);
  EXPECT_EQ(html.find("<b>Snake"), std::string::npos);

  struct Case {
    std::optional<std::string> locale;
    std::string brand, subtitle, slogan;
  };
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
    auto v = card_values("t", std::string("   "), c.locale, "", kClock.now());
    EXPECT_EQ(v.brand, c.brand) << c.locale.value_or("none");
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.slogan, c.slogan);
    EXPECT_EQ(v.byline, "");
  }
}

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
  std::vector<ListedMessage> chain = {
      {1, "user", std::nullopt, "make a game"},
      {2, "assistant", 1, "Here:\n```html\n<html><head></head><body>g</body></html>\n```"},
  };
  auto r = save_to_desktop(2, "我的 游戏!", chain, paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (desktop() / "Pebblix" / "我的_游戏_.html").string());
  EXPECT_EQ(read_text(*r),
            inject_csp_and_kv_shim("<html><head></head><body>g</body></html>", "{}"));
  auto empty = save_to_desktop(2, "", chain, paths());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::path(*empty).filename(), "作品-2.html");
  for (int64_t id : {1, 3, -2}) {
    auto e = save_to_desktop(id, "t", chain, paths());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "没找到 work id=" + std::to_string(id));
  }
}

TEST(SaveToDesktop, FollowsXdgDesktopDir) {
  write_text(pebblix::test::current_home().home() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  std::vector<ListedMessage> chain = {{9, "assistant", std::nullopt, "<html></html>"}};
  // The desktop as start-up reads it from user-dirs.dirs.
  auto r = save_to_desktop(9, "t", chain, platform::home_paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(
      *r, (pebblix::test::current_home().home() / "Schreibtisch" / "Pebblix" / "t.html").string());
}

TEST(ShareCard, RefusalsBeforeAnyBrowserRun) {
  ShareCardOptions none;
  none.browsers = {"/nonexistent/chrome"};
  auto no_browser = make_share_card("/anything", "t", std::nullopt, std::nullopt, none,
                                    platform::system_clock(), paths());
  ASSERT_FALSE(no_browser.has_value());
  EXPECT_EQ(no_browser.error().text(), "找不到 Chrome 或 Edge — 装一个再试");

  ShareCardOptions sh;
  sh.browsers = {"/bin/false"};
  const fs::path home = pebblix::test::current_home().home();
  auto outside = make_share_card(home.string(), "t", std::nullopt, std::nullopt, sh,
                                 platform::system_clock(), paths());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "project_dir 越界: " + canon(home).string() + " 不在 " +
                                        canon(root()).string() + " 下");
  fs::create_directories(root() / "empty");
  auto no_index = make_share_card((root() / "empty").string(), "t", std::nullopt, std::nullopt, sh,
                                  platform::system_clock(), paths());
  ASSERT_FALSE(no_index.has_value());
  EXPECT_TRUE(no_index.error().text().starts_with("找不到 index.html: "));
  fs::path w = make_work("w");
  auto failed = make_share_card(w.string(), "t", std::nullopt, std::nullopt, sh,
                                platform::system_clock(), paths());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "chrome 拍项目截图失败: exit=Some(1) stderr=");
}

TEST(ShareCard, RealChromiumMakesA1080x1350CardOnTheDesktop) {
  if (!fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed";
  fs::path w = make_work("20250301_093000_snake game",
                         "<html><body style='background:#3a6'><h1>Snake</h1></body></html>");
  auto r = make_share_card(w.string(), "My <Snake>", std::string("Amy"), std::string("en"), {},
                           kClock, paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const fs::path card(*r);
  EXPECT_EQ(card.parent_path(), desktop() / "Pebblix");
  EXPECT_TRUE(card.filename().string().starts_with("Pebblix-My__Snake_-2025030")) << card;
  EXPECT_EQ(png_size(read_text(card)), (std::pair<uint32_t, uint32_t>{1080, 1350}));
  // The work folder goes after a successful run.
  auto tmp = platform::private_temp_dir();
  ASSERT_TRUE(tmp.has_value());
  for (const auto& e : fs::directory_iterator(*tmp))
    EXPECT_FALSE(e.path().filename().string().starts_with("pebblix_share_")) << e.path();
}

TEST(ShareCard, APageThatNeverEndsIsKilledAtTheDeadline) {
  if (!fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed";
  fs::path w = make_work("loop", "<html><body><script>for (;;) {}</script></body></html>");
  ShareCardOptions o;
  o.deadline = std::chrono::seconds(4);
  auto r = make_share_card(w.string(), "t", std::nullopt, std::nullopt, o, kClock, paths());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().text().starts_with("chrome 拍项目截图失败: exit=None (超时 4s, 已终止) stderr="))
      << r.error().text().substr(0, 200);
}

} // namespace
} // namespace pebblix::works
