#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include "shell/asset_server.hpp"
#include "shell/card_pages.hpp"

namespace pebblix::shell {
namespace {

TEST(OpenerFilter, HandsOnlyWebMailAndPhoneAddresses) {
  struct Case {
    std::string_view uri;
    bool allowed;
  } cases[] = {
      {"https://example.org/a?b=c", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"mailto:parent@example.org", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/file", false},
      {"javascript:alert(1)", false},
      {"pebblix://localhost/", false},
      {"asset://localhost/%2Fhome", false},
      {"data:text/html,hi", false},
      {"httpx://example.org", false},
      {"http:/example.org", false},
      {"", false},
      {"https://example.org/\nfile:///x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opener_allows(c.uri), c.allowed) << c.uri;
}

TEST(NavigationLock, MainFrameStaysOnTheAppAndFramesOnAssets) {
  struct Case {
    FrameKind frame;
    std::string_view uri;
    bool allowed;
  } cases[] = {
      {FrameKind::Main, "pebblix://localhost/", true},
      {FrameKind::Main, "pebblix://localhost/index.html", true},
      {FrameKind::Main, "pebblix://evil/", false},
      {FrameKind::Main, "asset://localhost/%2Fhome%2Fx%2Findex.html", false},
      {FrameKind::Main, "https://example.org/", false},
      {FrameKind::Main, "file:///home/x/pic.png", false}, // a dropped file
      {FrameKind::Sub, "asset://localhost/%2Fhome%2Fx%2Findex.html", true},
      {FrameKind::Sub, "about:blank", true},
      {FrameKind::Sub, "about:srcdoc", true},
      {FrameKind::Sub, "pebblix://localhost/", false},
      {FrameKind::Sub, "https://example.org/", false},
      {FrameKind::Sub, "data:text/html,hi", false},
      {FrameKind::Sub, "blob:pebblix://localhost/1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_allowed(c.frame, c.uri), c.allowed)
        << c.uri << (c.frame == FrameKind::Main ? " (main)" : " (frame)");
  EXPECT_TRUE(navigation_scheme_known("about:srcdoc"));
  EXPECT_FALSE(navigation_scheme_known("https://example.org/"));
}

TEST(CardLock, TheMainFrameStaysOnItsPageAndFramesOnAssets) {
  const std::string page = asset_address("/home/kid/Pebblix/my game/index.html");
  struct Case {
    FrameKind frame;
    std::string uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {FrameKind::Main, page, true},
      {FrameKind::Main, page + "#level-2", true},
      {FrameKind::Main, page + "?x=1", false},
      {FrameKind::Main, asset_address("/home/kid/Pebblix/my game/other.html"), false},
      {FrameKind::Main, "http://127.0.0.1:8080/", false},
      {FrameKind::Main, "file:///etc/passwd", false},
      {FrameKind::Main, "pebblix://localhost/", false},
      {FrameKind::Main, "about:blank", false},
      {FrameKind::Sub, asset_address("/home/kid/Pebblix/my game/level.html"), true},
      {FrameKind::Sub, "about:blank", true},
      {FrameKind::Sub, "about:srcdoc", true},
      {FrameKind::Sub, "file:///etc/passwd", false},
      {FrameKind::Sub, "https://example.org/", false},
      {FrameKind::Sub, "data:text/html,hi", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(card_navigation_allowed(c.frame, c.uri, page), c.allowed) << c.uri;
  EXPECT_FALSE(card_navigation_allowed(FrameKind::Main, "", ""));
}

TEST(CardPages, AssetAddressesRoundTripAndCardPagesAreNumbered) {
  for (const std::string path :
       {"/home/kid/Pebblix/20250301_snake/index.html", "/home/kid/Pebblix/my game #1/100%/游?.html",
        "/home/kid/Pebblix/a'b(c)!~*/x y.html"}) {
    const std::string address = asset_address(path);
    EXPECT_TRUE(address.starts_with("asset://localhost//home/kid/Pebblix/")) << address;
    EXPECT_EQ(address.find_first_of(" #?%", std::string("asset://localhost/").size()),
              address.find('%'))
        << "only escapes carry a %, and nothing ends the path early: " << address;
    EXPECT_EQ(asset_uri_path(address), path);
  }
  EXPECT_EQ(asset_address("/a b/c"), "asset://localhost//a%20b/c");
  EXPECT_EQ(card_page_address(42), "pebblix-card://localhost/42.html");
  EXPECT_EQ(card_page_id("/42.html"), 42u);
  for (std::string_view bad :
       {"", "/", "/.html", "/x.html", "/42.htm", "42.html", "/4 2.html", "/-1.html", "/42.html/"})
    EXPECT_EQ(card_page_id(bad), std::nullopt) << bad;
}

} // namespace
} // namespace pebblix::shell
