#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace pebblix::shell
