#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include "shell/asset_server.hpp"
#include "shell/card_pages.hpp"
#include "support/temp_home.hpp"

namespace pebblix::shell {
namespace {
namespace fs = std::filesystem;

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

// The work frame goes only to pages of the shown work, in the address forms the app page and
// the engine make (components encoded, the whole path as one component); whatever the spelling
// leads elsewhere is refused, as is every asset page while no work is shown.
TEST(NavigationLock, TheWorkFrameKeepsToTheShownWork) {
  const ShownWork shown{"/home/kid/Pebblix/game", "/data/kid/Pebblix/game"};
  struct Case {
    std::string_view uri;
    bool allowed;
  } cases[] = {
      {"asset://localhost//home/kid/Pebblix/game/index.html?t=1", true},
      {"asset://localhost//home/kid/Pebblix/game/level2.html#top", true},
      {"asset://localhost//home/kid/Pebblix/game/sub/deeper/index.html", true},
      {"asset://localhost/%2Fhome%2Fkid%2FPebblix%2Fgame%2Findex.html", true},
      {"asset://localhost//data/kid/Pebblix/game/index.html", true},
      {"asset://localhost//home/kid/Pebblix/game/./index.html", true},
      {"asset://localhost//home/kid/Pebblix/other/index.html", false},
      {"asset://localhost//home/kid/Pebblix/gamer/index.html", false},
      {"asset://localhost//home/kid/Pebblix/game/%2e%2e/other/index.html", false},
      {"asset://localhost//home/kid/Pebblix/game/..%2fother/index.html", false},
      {"asset://localhost//home/kid/Pebblix/game/%2E%2E%2F%2E%2E%2Fsecret.html", false},
      {"asset://localhost//home/kid/Pebblix/index.html", false},
      {"asset://localhost//home/kid/Pebblix/game", true},
      {"asset://localhost/other/index.html", false}, // relative to the one-component form
      {"asset://localhost/", false},
      {"asset://localhost//home/kid/Pebblix/game/%00.html", false},
      {"asset://localhost//home/kid/Pebblix/game/%zz.html", false},
      // Not asset pages: the other rules decide.
      {"about:blank", true},
      {"about:srcdoc", true},
      {"pebblix://localhost/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_navigation_allowed(c.uri, shown), c.allowed) << c.uri;
  EXPECT_FALSE(frame_navigation_allowed("asset://localhost//home/kid/Pebblix/game/index.html",
                                        std::nullopt));
  EXPECT_TRUE(frame_navigation_allowed("about:blank", std::nullopt));
  // A folder that is not absolute holds nothing.
  EXPECT_FALSE(frame_navigation_allowed("asset://localhost//x/index.html", ShownWork{"", ""}));
}

// A shown work as set_shown_work makes one: the folder below the root, spelled through
// `spelled_root`.
ShownWork shown_at(const fs::path& root, const fs::path& spelled_root, const std::string& below) {
  return ShownWork{spelled_root / below, root / below, root};
}

// Every id is fresh and unguessable and names the folder it was minted for until the table's
// bound drops it, oldest first; the shown work holds only what lies within its real folder.
TEST(FramePages, IdsAreBoundToTheirFolderAndTheTableIsBounded) {
  const fs::path root = fs::canonical(test::current_home().root()) / "ids-root";
  for (const char* w : {"a", "b", "c"})
    fs::create_directories(root / w);
  FramePages pages;
  EXPECT_FALSE(pages.shown());
  EXPECT_FALSE(pages.shown_holder(root / "a" / "index.html"));
  pages.show(shown_at(root, "/link", "a"));
  auto holder = pages.shown_holder(root / "a" / "sub" / "level2.html");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->folder, root / "a");
  EXPECT_FALSE(pages.shown_holder(root / "ab" / "index.html"));
  EXPECT_FALSE(pages.shown_holder("/link/a/index.html")); // the real path only
  pages.show(std::nullopt);
  EXPECT_FALSE(pages.shown_holder(root / "a" / "index.html"));

  auto bound = [&](const char* w) {
    pages.show(shown_at(root, root, w));
    return *pages.shown_holder(root / w / "index.html");
  };
  const std::string first = pages.mint(bound("a"));
  const std::string second = pages.mint(bound("b"));
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  EXPECT_EQ(pages.folder_of(first), root / "a");
  EXPECT_EQ(pages.folder_of(second), root / "b");
  for (const std::string_view unknown :
       {std::string_view(""), std::string_view("null"), std::string_view(first).substr(1)})
    EXPECT_FALSE(pages.folder_of(unknown)) << unknown;

  const BoundFolder c = bound("c");
  for (size_t i = 1; i < FramePages::kMaxPages; ++i)
    pages.mint(c);
  EXPECT_FALSE(pages.folder_of(first));
  EXPECT_EQ(pages.folder_of(second), root / "b");
}

// An agent announces a new work's page before its tool makes the folder: the shown work is held
// by its name and looked up afresh for every page, one component at a time from the root, no
// link followed below it (the root itself may be one). What stands there when a page is served
// is what its id is bound to; a folder made again under the name is another folder.
TEST(FramePages, AFolderNotMadeYetIsHeldByItsNameAndLookedUpForEveryPage) {
  const fs::path base = fs::canonical(test::current_home().root()) / "held";
  const fs::path root = base / "Pebblix";
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root, base / "root-link");
  FramePages pages;
  const ShownWork game = shown_at(root, base / "root-link", "game");
  pages.show(game);
  EXPECT_EQ(folder_state(game), FolderState::Pending);
  ASSERT_TRUE(pages.shown()) << "held while not made yet: its pages may load once written";
  EXPECT_EQ(pages.shown()->spelled, base / "root-link" / "game");
  EXPECT_FALSE(pages.shown_holder(root / "game" / "index.html"));

  fs::create_directories(root / "game");
  EXPECT_EQ(folder_state(game), FolderState::Real);
  auto made = pages.shown_holder(root / "game" / "index.html");
  ASSERT_TRUE(made);
  const std::string id = pages.mint(*made);
  EXPECT_EQ(pages.folder_of(id), root / "game");

  // rm -rf game && mkdir game within a turn: the new folder is shown, the old page's id is not
  // bound to it (ext4 may give the new folder the old one's inode number).
  fs::remove_all(root / "game");
  EXPECT_FALSE(pages.folder_of(id));
  fs::create_directories(root / "game");
  auto again = pages.shown_holder(root / "game" / "index.html");
  ASSERT_TRUE(again);
  EXPECT_NE(again->identity, made->identity);
  EXPECT_FALSE(pages.folder_of(id));
  const std::string renewed = pages.mint(*again);
  EXPECT_EQ(pages.folder_of(renewed), root / "game");

  // Moved away and another made under its name: the moved folder's id follows neither.
  fs::rename(root / "game", root / "game-moved");
  fs::create_directories(root / "game");
  EXPECT_FALSE(pages.folder_of(renewed));

  // Swapped for a link to another work, or to a folder out of the root: nothing of it loads.
  fs::remove_all(root / "game");
  for (const fs::path& target : {root / "other", base}) {
    fs::create_directory_symlink(target, root / "game");
    EXPECT_EQ(folder_state(game), FolderState::Refused) << target;
    EXPECT_FALSE(pages.shown()) << target;
    EXPECT_FALSE(pages.shown_holder(root / "other" / "index.html")) << target;
    EXPECT_FALSE(pages.shown_holder(root / "game" / "index.html")) << target;
    fs::remove(root / "game");
  }
  // A link on the way down is refused as well, and so is a file at the folder's name.
  fs::create_directory_symlink(root / "other", root / "via");
  EXPECT_EQ(folder_state(shown_at(root, root, "via/deeper")), FolderState::Refused);
  test::write_text(root / "loose", "x");
  EXPECT_EQ(folder_state(shown_at(root, root, "loose")), FolderState::Refused);
  EXPECT_EQ(folder_state(ShownWork{root, root, root}), FolderState::Refused); // the root itself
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
