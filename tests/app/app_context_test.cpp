#include "app/app_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "app/app_icon.hpp"
#include "app/embedded_assets.hpp"
#include "shell/asset_server.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;

TEST(AppContext, BuiltInConfiguration) {
  auto c = build_app_context(pebblix::test::current_home().paths());
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Pebblix Zuva — 跟小木一起做东西");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_EQ(c.identifier, "ai.corvanta.pebblix-desktop");
  EXPECT_EQ(c.version, PEBBLIX_PROJECT_VERSION);
  ASSERT_FALSE(c.icons.empty());
  EXPECT_EQ(c.icons.front().size, 16);
  EXPECT_EQ(c.icons.front().rgba.size(), 1024u);
  ASSERT_EQ(c.asset_scope.size(), 2u);
  EXPECT_EQ(c.asset_scope[1], test::current_home().home() / "Pebblix");
}

TEST(AppContext, EmbeddedFrontEnd) {
  auto files = embedded_files();
  ASSERT_EQ(files.size(), 3u);
  auto c = build_app_context(pebblix::test::current_home().paths());
  auto page = c.app_files("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  std::smatch js, css;
  ASSERT_TRUE(std::regex_search(page->body, js, std::regex(R"(/assets/index-[\w-]+\.js)")));
  ASSERT_TRUE(std::regex_search(page->body, css, std::regex(R"(/assets/index-[\w-]+\.css)")));
  auto script = c.app_files(js.str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_GT(script->body.size(), 1000u);
  auto sheet = c.app_files(css.str());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->content_type, "text/css");
  EXPECT_EQ(c.app_files("/nothing/here")->body, page->body);
}

std::string header_of(const shell::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name)
      return v;
  return "";
}

// A work's page of any size, through the scheme as configured: exactly its head, the policy tag
// and the shim seeded from the folder's store, then the rest of the file; sibling pages get the
// policy header only.
TEST(AppContext, AWorkPageIsServedWithItsHeadShieldedAndTheRestAsItIs) {
  const auto& home = pebblix::test::current_home();
  auto c = build_app_context(home.paths());
  const fs::path dir = home.home() / "Pebblix" / "big";
  const std::string rest = "<title>t</title></head><body>" + std::string(9u << 20, 'b') + "</body>";
  pebblix::test::write_text(dir / "index.html", "<!doctype html><html><head>" + rest);
  pebblix::test::write_text(dir / "other.html", "<!doctype html><html><head>" + rest);
  pebblix::test::write_text(dir / ".pebblix-kv.json", R"({"__proto__":"7"})");
  const std::string uri = "asset://localhost/" + (dir / "index.html").string();
  auto r = shell::serve_asset(uri, std::nullopt, c.asset_scope, &c.asset_hook);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><html><head>\n" + works::content_policy_tag() + "\n" +
                        works::kv_shim(R"({"__proto__":"7"})") + rest);
  EXPECT_EQ(header_of(r, "Content-Security-Policy"), works::kContentPolicy);
  auto part = shell::serve_asset(uri, "bytes=0-26", c.asset_scope, &c.asset_hook);
  EXPECT_EQ(part.body, "<!doctype html><html><head>");
  auto other = shell::serve_asset("asset://localhost/" + (dir / "other.html").string(),
                                  std::nullopt, c.asset_scope, &c.asset_hook);
  EXPECT_EQ(other.body, "<!doctype html><html><head>" + rest);
  EXPECT_EQ(header_of(other, "Content-Security-Policy"), works::kContentPolicy);
}

TEST(AppContext, SemanticVersion) {
  auto v = parse_semver("1.3.84");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 84u);
  for (auto bad : {"", "1.3", "1.3.84.1", "01.3.84", "1.3.x", "1..84", "1.3.84-"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, PackageRecord) {
  PackageInfo p = package_info();
  EXPECT_EQ(p.name, "Pebblix Zuva");
  EXPECT_EQ((std::array{p.version.major, p.version.minor, p.version.patch}),
            (std::array{1u, 3u, 84u}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Pebblix Desktop — kid-friendly AI maker tool");
  EXPECT_EQ(p.package_name, "pebblix-desktop");
}

TEST(AppIcon, CreamFaceWithAStarAndClearCorners) {
  auto px = draw_app_icon(32);
  ASSERT_EQ(px.size(), 32u * 32 * 4);
  auto at = [&](int x, int y) { return &px[(static_cast<size_t>(y) * 32 + x) * 4]; };
  EXPECT_EQ(at(0, 31)[3], 0); // lower-left corner transparent
  const uint8_t* face = at(12, 22);
  EXPECT_EQ(face[3], 255);
  EXPECT_GT(face[0], 220); // cream
  EXPECT_GT(face[1], 210);
  const uint8_t* star = at(28, 5);
  EXPECT_GT(star[3], 200);
  EXPECT_GT(star[0], 200); // orange: red high, blue low
  EXPECT_LT(star[2], 150);
}

// The icons the window gets are the ones drawn at build time, which are what the drawing code
// draws now.
TEST(AppIcon, TheWindowGetsTheIconsDrawnAtBuildTime) {
  const shell::ShellConfig c = build_app_context(pebblix::test::current_home().paths());
  ASSERT_EQ(c.icons.size(), std::size(kAppIconSizes));
  for (size_t i = 0; i < c.icons.size(); ++i) {
    EXPECT_EQ(c.icons[i].size, kAppIconSizes[i]);
    EXPECT_EQ(c.icons[i].rgba, draw_app_icon(kAppIconSizes[i])) << kAppIconSizes[i];
  }
}

} // namespace
} // namespace pebblix::app
