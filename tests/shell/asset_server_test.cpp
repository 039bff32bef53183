#include "shell/asset_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/temp_home.hpp"

namespace pebblix::shell {
namespace {
namespace fs = std::filesystem;

std::string uri_of(const fs::path& p) {
  std::string out = "asset://localhost/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name)
      return v;
  return "";
}

class AssetServer : public ::testing::Test {
protected:
  void SetUp() override {
    base = test::current_home().home();
    root = base / "Pebblix";
    test::write_text(root / "game" / "index.html", "<!doctype html><p>game</p>");
    test::write_text(root / "game" / "data.bin", "0123456789");
    test::write_text(root / "game" / "noext", "\x89PNG\r\n\x1a\nxxxx");
    test::write_text(base / "PebblixOther" / "secret.txt", "sibling");
    test::write_text(base / "private.txt", "outside");
    fs::create_directory_symlink(base, root / "escape");
    fs::create_symlink(base / "private.txt", root / "game" / "link.txt");
    roots = {root};
  }
  fs::path base, root;
  std::vector<fs::path> roots;
};

TEST_F(AssetServer, RefusesWhatLiesOutsideTheScope) {
  struct Case {
    std::string uri;
    int status;
  } cases[] = {
      {uri_of(root / "game" / ".." / "game" / "index.html"), 403}, // ".." even inside
      {uri_of(root) + "%5C..%5Cprivate.txt", 403},                 // "\.." too
      {uri_of(base / "private.txt"), 403},                         // outside
      {uri_of(base / "PebblixOther" / "secret.txt"), 403},         // sibling prefix
      {uri_of(root / "escape" / "private.txt"), 403},              // folder link out
      {uri_of(root / "game" / "link.txt"), 403},                   // file link out
      {uri_of(base / "missing.txt"), 403},                         // missing and outside
      {uri_of(root / "game" / "missing.html"), 404},
      {uri_of(root / "game"), 404}, // a folder
      {uri_of(root / "game" / "index.html") + "%00", 403},
      {"asset://localhost/game%2Findex.html", 403}, // relative
      {"asset://elsewhere/" + uri_of(root / "game" / "index.html").substr(18), 403},
      {uri_of(root / "game" / "index.html"), 200},
      {uri_of(root / "game" / "index.html") + "?t=1712345678901", 200}, // query ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve_asset(c.uri, std::nullopt, roots);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "pebblix://localhost");
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("game"), std::string::npos);
    }
  }
}

TEST_F(AssetServer, ServesTheFileWithItsType) {
  auto r = serve_asset(uri_of(root / "game" / "index.html"), std::nullopt, roots);
  EXPECT_EQ(r.body, "<!doctype html><p>game</p>");
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "noext"), std::nullopt, roots).content_type,
            "image/png");
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "data.bin"), std::nullopt, roots).content_type,
            "text/plain");
}

TEST_F(AssetServer, RootGivenThroughALinkStillServes) {
  fs::create_directory_symlink(root, base / "works-link");
  std::vector<fs::path> linked{base / "works-link"};
  EXPECT_EQ(
      serve_asset(uri_of(base / "works-link" / "game" / "index.html"), std::nullopt, linked).status,
      200);
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "index.html"), std::nullopt, linked).status, 200);
}

TEST_F(AssetServer, AnswersByteRanges) {
  const std::string uri = uri_of(root / "game" / "data.bin");
  struct Case {
    std::string_view range;
    int status;
    std::string_view body;
    std::string_view content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""}, // several ranges: the whole file
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range));
    auto r = serve_asset(uri, c.range, roots);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
  }
}

TEST_F(AssetServer, HookRewritesChosenFilesBeforeRanges) {
  AssetHook hook;
  hook.wants = [](const fs::path& p) { return p.filename() == "index.html"; };
  hook.rewrite = [](const fs::path&, ServedBody& s) {
    s.body = "<shim>" + s.body;
    s.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
  };
  auto r = serve_asset(uri_of(root / "game" / "index.html"), std::nullopt, roots, &hook);
  EXPECT_EQ(r.body, "<shim><!doctype html><p>game</p>");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'");
  auto part = serve_asset(uri_of(root / "game" / "index.html"), "bytes=0-5", roots, &hook);
  EXPECT_EQ(part.body, "<shim>");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 0-5/32");
  auto other = serve_asset(uri_of(root / "game" / "data.bin"), std::nullopt, roots, &hook);
  EXPECT_EQ(other.body, "0123456789");
  EXPECT_EQ(header(other, "Content-Security-Policy"), "");
}

TEST(PathHasPrefix, ComparesWholeComponents) {
  EXPECT_TRUE(path_has_prefix("/a/b", "/a/b"));
  EXPECT_TRUE(path_has_prefix("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_has_prefix("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_has_prefix("/a/bc", "/a/b"));
  EXPECT_FALSE(path_has_prefix("/a", "/a/b"));
}

} // namespace
} // namespace pebblix::shell
