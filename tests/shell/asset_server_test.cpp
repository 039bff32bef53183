#include "shell/asset_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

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

// The form the page's bridge makes: the components encoded, the separators kept.
std::string uri_by_component(const fs::path& p) {
  std::string out = "asset://localhost/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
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
    fs::create_hard_link(base / "private.txt", root / "game" / "hard.txt");
    fs::copy_file(base / "private.txt", root / "game" / "copy.txt");
    roots = {root};
  }

  // What the link tests lead to: another work's script and picture, its captions and fonts (by
  // names that say otherwise too), the root's script, and this work's own caption and font in a
  // folder below it.
  void write_link_targets() {
    test::write_text(root / "other" / "x.js", "theirs();");
    test::write_text(root / "other" / "pic.png", "\x89PNG\r\n\x1a\nxxxx");
    test::write_text(root / "top.js", "root();");
    test::write_text(root / "game" / "sub" / "en.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nown\n");
    test::write_text(root / "other" / "cap.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\ntheirs\n");
    test::write_text(root / "other" / "cap.png", "WEBVTT - named as a picture\n");
    test::write_text(root / "other" / "cap.txt", "\xEF\xBB\xBFWEBVTT\n");
    test::write_text(root / "other" / "f.ttf", std::string("\0\1\0\0\0\x10", 6));
    test::write_text(root / "other" / "f.otf", "OTTO\0\x10");
    test::write_text(root / "other" / "f.woff", "wOFF\0\1\0\0");
    test::write_text(root / "other" / "f.woff2", "wOF2\0\1\0\0");
    test::write_text(root / "other" / "f.bin", "wOF2\0\1\0\0");
    test::write_text(root / "game" / "sub" / "own.woff2", "wOF2\0\1\0\0");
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
      {uri_by_component(root / "game" / "index.html"), 200},
      {uri_by_component(root / "game" / "index.html") + "?t=1", 200},
      {uri_by_component(root / "game") + "%2F..%2Fgame/index.html", 403}, // an encoded "/.."
      {uri_by_component(root / "game") + "%2F..%2F..%2Fprivate.txt", 403},
      {uri_by_component(root / "game" / ".." / ".." / "private.txt"), 403}, // a literal one
      {uri_by_component(root / "escape" / "private.txt"), 403},
      {uri_by_component(root / "game" / "link.txt"), 403},
      {uri_by_component(root / "game" / "hard.txt"), 403}, // a second name of a file outside
      {uri_of(root / "game" / "hard.txt"), 403},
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
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "copy.txt"), std::nullopt, roots).body, "outside");
}

// Without the hook's word nothing is the frames': every answer, a script's too, asked by a frame
// or not, refusals too, answers only the app's page.
TEST_F(AssetServer, WithoutTheHookEveryAnswerIsTheAppsOnly) {
  test::write_text(root / "game" / "mod.js", "export const a = 1;");
  test::write_text(root / "game" / "part.mjs", "export const b = 2;");
  test::write_text(root / "game" / "style.css", "p {}");
  const struct {
    fs::path file;
    std::optional<std::string_view> range;
    int status;
  } cases[] = {
      {root / "game" / "mod.js", std::nullopt, 200},
      {root / "game" / "part.mjs", std::nullopt, 200},
      {root / "game" / "mod.js", "bytes=0-3", 206},
      {root / "game" / "index.html", std::nullopt, 200},
      {root / "game" / "style.css", std::nullopt, 200},
      {root / "game" / "data.bin", std::nullopt, 200},
      {root / "game" / "missing.js", std::nullopt, 404},
      {base / "private.txt", std::nullopt, 403},
  };
  for (const auto& c : cases)
    for (std::string_view asked_by : {kFrameOrigin, kAppOrigin, std::string_view()}) {
      SCOPED_TRACE(c.file.string() + " asked by " + std::string(asked_by));
      auto r = serve_asset(uri_by_component(c.file), c.range, roots, nullptr, asked_by);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "pebblix://localhost");
    }
}

// A name the hook makes is answered by it, never from a file of that name, as a script of the
// frames kept nowhere; it is told the folder as it really is, reached as a file's folder is (links
// that stay inside it included), and nothing outside the scope, no folder at all, or a folder
// reached through a link out of one on the way (as a script there would be) ever reaches it.
TEST_F(AssetServer, AMadeNameIsAnsweredByTheHookWithTheRealFolder) {
  test::write_text(root / "game" / ".made-x.js", "from the file");
  test::write_text(root / "game" / "sub" / "index.html", "<p>sub</p>");
  test::write_text(root / "other" / "index.html", "<p>other</p>");
  fs::create_directory_symlink(root / "game", root / "inside");
  fs::create_directory_symlink("sub", root / "game" / "sub2");
  fs::create_directory_symlink("../other", root / "game" / "lib");
  fs::create_directory_symlink(root / "other", root / "game" / "abs");
  fs::create_directory_symlink("..", root / "game" / "sub" / "up");
  AssetHook hook;
  std::vector<std::pair<fs::path, std::string>> asked;
  hook.made_prefix = ".made-";
  hook.made = [&](const fs::path& folder, std::string_view name) {
    asked.emplace_back(folder, name);
    return name == ".made-x.js" ? MadeAnswer{200, "made();"} : MadeAnswer{};
  };
  const fs::path game = fs::canonical(root / "game");
  const struct {
    fs::path file;
    int status;
    std::optional<fs::path> folder; // what the hook is told, when it is asked
  } rows[] = {
      {root / "game" / ".made-x.js", 200, game},
      {root / "inside" / ".made-x.js", 200, game},
      {root / "game" / ".made-y.js", 404, game},
      {root / "game" / "sub2" / ".made-x.js", 200, game / "sub"},
      {root / "game" / "lib" / ".made-x.js", 403, std::nullopt},
      {root / "game" / "abs" / ".made-x.js", 403, std::nullopt},
      {root / "game" / "sub" / "up" / ".made-x.js", 403, std::nullopt},
      {root / "escape" / ".made-x.js", 404, std::nullopt},
      {root / "missing" / ".made-x.js", 404, std::nullopt},
      {root / "game" / "index.html" / ".made-x.js", 404, std::nullopt},
      {base / "PebblixOther" / ".made-x.js", 403, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    asked.clear();
    auto r = serve_asset(uri_by_component(row.file), "bytes=0-1", roots, &hook, kFrameOrigin);
    EXPECT_EQ(r.status, row.status);
    if (row.folder) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, *row.folder);
      EXPECT_EQ(asked[0].second, row.file.filename().string());
    } else {
      EXPECT_TRUE(asked.empty());
    }
    if (row.status != 200) {
      EXPECT_EQ(r.body.find("made"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.body, "made();");
    EXPECT_EQ(r.content_type, "text/javascript");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "null");
  }
}

// A work reads its own files by fetch and XHR, and its fonts, modules, captions, sounds and
// pictures load, in CORS mode from the frames' opaque origin: what the hook shares (here: one
// work's folder, as the shown work's) is answered to that origin when a frame asks, and only when
// no link led out of a folder on the way (a link in a work's folder to another's file); the app's
// page asking gets its own origin; what the hook does not share (another work's files, a script
// or not, the root's, the program's) answers the app's page only, whoever asks.
TEST_F(AssetServer, AWorkFrameReadsOnlyWhatTheHookSharesAndNothingThroughALinkOut) {
  const fs::path resources = base / "resources";
  test::write_text(resources / "app.json", "{}");
  test::write_text(resources / "app.js", "1;");
  test::write_text(root / "game" / "levels.json", R"({"n":1})");
  test::write_text(root / "game" / "mod.js", "export const a = 1;");
  test::write_text(root / "game" / "sfx" / "hit.wav", "RIFF....WAVE");
  test::write_text(root / "game" / "en.vtt", "WEBVTT\n");
  test::write_text(root / "other" / "x.json", R"({"who":"other"})");
  test::write_text(root / "other" / "boom.wav", "RIFF....WAVE");
  test::write_text(root / "top.json", "{}");
  write_link_targets();
  fs::create_symlink("../other/x.json", root / "game" / "linked.json");
  fs::create_symlink("../other/boom.wav", root / "game" / "linked.wav");
  fs::create_symlink("../other/pic.png", root / "game" / "linked.png");
  fs::create_symlink("../top.json", root / "game" / "top.json");
  fs::create_symlink("levels.json", root / "game" / "inside.json"); // a link that stays inside
  AssetHook hook;
  hook.frames_may_read = [&](const fs::path& canonical) {
    return path_has_prefix(canonical, root / "game");
  };
  const std::vector<fs::path> scope{resources, root};
  const struct {
    fs::path file;
    std::string_view asked_by;
    int status;
    std::string_view origin;
  } cases[] = {
      {root / "game" / "levels.json", "null", 200, "null"},
      {root / "game" / "mod.js", "null", 200, "null"},
      {root / "game" / "sfx" / "hit.wav", "null", 200, "null"},
      {root / "game" / "en.vtt", "null", 200, "null"},
      {root / "game" / "inside.json", "null", 200, "null"},
      {root / "game" / "index.html", "null", 200, "null"},
      {root / "game" / "levels.json", "pebblix://localhost", 200, "pebblix://localhost"},
      {root / "game" / "levels.json", "", 200, "pebblix://localhost"},
      {root / "game" / "levels.json", "asset://localhost", 200, "pebblix://localhost"},
      {root / "game" / "mod.js", "", 200, "pebblix://localhost"},
      // Another work's file, a root file, a file behind a link: never the frames'.
      {root / "other" / "x.json", "null", 200, "pebblix://localhost"},
      {root / "other" / "x.js", "null", 200, "pebblix://localhost"},
      {root / "other" / "pic.png", "null", 200, "pebblix://localhost"},
      {root / "top.json", "null", 200, "pebblix://localhost"},
      {root / "top.js", "null", 200, "pebblix://localhost"},
      {root / "game" / "linked.json", "null", 200, "pebblix://localhost"},
      {root / "game" / "linked.wav", "null", 200, "pebblix://localhost"},
      {root / "game" / "linked.png", "null", 200, "pebblix://localhost"},
      {root / "game" / "top.json", "null", 200, "pebblix://localhost"},
      {root / "game" / "missing.json", "null", 404, "pebblix://localhost"},
      {root / "other" / "missing.json", "null", 404, "pebblix://localhost"},
      {base / "private.txt", "null", 403, "pebblix://localhost"},
      {resources / "app.json", "null", 200, "pebblix://localhost"},
      {resources / "app.js", "null", 200, "pebblix://localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + " asked by " + std::string(c.asked_by));
    auto r = serve_asset(uri_by_component(c.file), std::nullopt, scope, &hook, c.asked_by);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.origin);
    if (c.status == 200)
      EXPECT_EQ(header(r, "Vary"), c.asked_by == "null" ? "Origin" : "");
  }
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

// The hook's changes are made as the file streams; ranges are of the changed body.
TEST_F(AssetServer, HookSplicesChosenFilesBeforeRanges) {
  AssetHook hook;
  std::vector<Splice> splices = {{0, 0, "<shim>"}, {2, 9, "DOC"}};
  hook.splices = [&](const fs::path& p, int fd, uint64_t size) {
    EXPECT_GE(fd, 0);
    if (p.filename() != "index.html")
      return std::vector<Splice>{};
    EXPECT_EQ(size, 26u);
    return splices;
  };
  hook.headers = [&](const fs::path& p, const fs::path& requested, std::string_view) {
    std::vector<Header> out;
    if (p.filename() == "index.html")
      out.emplace_back("Content-Security-Policy", "default-src 'none'");
    out.emplace_back("X-Asked", requested.string());
    return out;
  };
  const std::string uri = uri_of(root / "game" / "index.html");
  auto r = serve_asset(uri, std::nullopt, roots, &hook);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<shim><!DOC html><p>game</p>");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'");
  struct Case {
    std::string_view range, body, content_range;
  } cases[] = {
      {"bytes=0-5", "<shim>", "bytes 0-5/28"},
      {"bytes=3-9", "im><!DO", "bytes 3-9/28"}, // across three pieces
      {"bytes=-4", "</p>", "bytes 24-27/28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range));
    auto part = serve_asset(uri, c.range, roots, &hook);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, c.body);
    EXPECT_EQ(header(part, "Content-Range"), c.content_range);
  }
  auto other = serve_asset(uri_of(root / "game" / "data.bin"), std::nullopt, roots, &hook);
  EXPECT_EQ(other.body, "0123456789");
  EXPECT_EQ(header(other, "Content-Security-Policy"), "");

  // Changes out of order or past the file are never served.
  for (auto bad : {std::vector<Splice>{{5, 6, "a"}, {2, 3, "b"}}, std::vector<Splice>{{20, 30, ""}},
                   std::vector<Splice>{{4, 3, ""}}}) {
    splices = bad;
    EXPECT_EQ(serve_asset(uri, std::nullopt, roots, &hook).status, 500);
  }
}

TEST_F(AssetServer, HugeFilesAndFifosNeitherBlockNorFillMemory) {
  auto sparse_file = [](const fs::path& p) { // 64 GiB, no blocks
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  };
  const fs::path sparse = root / "game" / "huge.bin";
  sparse_file(sparse);
  ASSERT_EQ(::mkfifo((root / "game" / "pipe").c_str(), 0644), 0);
  test::write_text(root / "big" / "index.html", std::string(9u << 20, 'x'));
  sparse_file(root / "big" / "page.html");

  // The whole file is handed over as its descriptor, to be streamed.
  auto whole = open_asset(uri_of(sparse), std::nullopt, roots);
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_TRUE(whole.file);
  EXPECT_EQ(whole.length(), uint64_t{64} << 30);
  EXPECT_TRUE(whole.head.body.empty());
  // A range is read, at most kMaxRangeBytes of it.
  auto part = serve_asset(uri_of(sparse), "bytes=1000-", roots);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), kMaxRangeBytes);
  EXPECT_EQ(header(part, "Content-Range"),
            fmt::format("bytes 1000-{}/{}", 1000 + kMaxRangeBytes - 1, uint64_t{64} << 30));

  AssetHook hook;
  hook.splices = [](const fs::path& p, int, uint64_t) {
    return p.filename() == "index.html" ? std::vector<Splice>{{0, 0, "<shim>"}}
                                        : std::vector<Splice>{};
  };
  hook.headers = [](const fs::path&, const fs::path&, std::string_view type) {
    return std::vector<Header>{{"X-Type", std::string(type)}};
  };
  struct Case {
    fs::path file;
    int status;
    std::string type_header;
  } cases[] = {
      {root / "game" / "pipe", 404, ""},               // a FIFO: never opened for reading
      {root / "big" / "index.html", 200, "text/html"}, // changed, and streamed
      {root / "big" / "page.html", 200, "text/html"},  // not changed: streamed
      {root / "game" / "index.html", 200, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto a = open_asset(uri_of(c.file), std::nullopt, roots, &hook);
    EXPECT_EQ(a.head.status, c.status);
    for (const auto& [k, v] : a.head.headers)
      if (k == "X-Type")
        EXPECT_EQ(v, c.type_header);
    EXPECT_LT(a.head.body.size(), 1024u);
  }
  // The big page: its shim in memory, every byte of the file left in it.
  auto big = open_asset(uri_of(root / "big" / "index.html"), std::nullopt, roots, &hook);
  ASSERT_EQ(big.pieces.size(), 2u);
  EXPECT_EQ(std::get<std::string>(big.pieces[0]), "<shim>");
  EXPECT_EQ(std::get<FileSpan>(big.pieces[1]).offset, 0u);
  EXPECT_EQ(std::get<FileSpan>(big.pieces[1]).length, 9u << 20);
  EXPECT_EQ(big.length(), (9u << 20) + 6);
}

TEST_F(AssetServer, LinksInsideTheScopeServeAndNoSwapServesWhatLiesOutside) {
  test::write_text(root / "real" / "f.txt", "inside");
  test::write_text(base / "etc" / "f.txt", "OUTSIDE");
  fs::create_directory_symlink("../real", root / "game" / "rel");         // relative, stays inside
  fs::create_symlink(root / "real" / "f.txt", root / "game" / "abs.txt"); // absolute, inside
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "rel" / "f.txt"), std::nullopt, roots).body,
            "inside");
  EXPECT_EQ(serve_asset(uri_of(root / "game" / "abs.txt"), std::nullopt, roots).body, "inside");

  // "d" keeps changing between the real folder and a link to the outside one.
  fs::create_directories(root / "d");
  test::write_text(root / "d" / "f.txt", "inside");
  fs::create_directory_symlink(base / "etc", root / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "swap").c_str(),
                  RENAME_EXCHANGE);
  });
  int inside = 0, outside = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = serve_asset(uri_of(root / "d" / "f.txt"), std::nullopt, roots);
    if (r.body == "OUTSIDE")
      ++outside;
    if (r.status == 200 && r.body == "inside")
      ++inside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
}

// A page's policy allows scripts and styles by its folder's address; a link in that folder must
// not bring in another folder's. Scripts and styles through a link that leads out of a folder on
// their way are refused, and so are captions and fonts, which a page takes in whatever their
// origin (by what they say, under any name); pictures and sounds are served as before; anything
// else comes with
// nosniff, so that it cannot run as a script or style either. Links that stay inside are fine,
// and so is a root reached through a link (as asked: the hook sees the path as it was asked).
TEST_F(AssetServer, AScriptOrStyleThroughALinkOutOfItsFolderIsRefused) {
  const fs::path res = base / "resources";
  test::write_text(res / "app.js", "program();");
  test::write_text(root / "game" / "own.js", "own();");
  test::write_text(root / "game" / "style.css", "p{}");
  test::write_text(root / "game" / "sub" / "deep.js", "deep();");
  test::write_text(root / "other" / "s.css", "b{}");
  test::write_text(root / "other" / "beep.ogg", "OggS");
  test::write_text(root / "other" / "note.txt", "theirs");
  write_link_targets();
  fs::create_symlink("../other/x.js", root / "game" / "linked.js");
  fs::create_symlink(root / "other" / "s.css", root / "game" / "abs.css");
  fs::create_directory_symlink("../other", root / "game" / "lib");
  fs::create_symlink("../other/pic.png", root / "game" / "pic.png");
  fs::create_symlink("../other/beep.ogg", root / "game" / "beep.ogg");
  fs::create_symlink("../other/note.txt", root / "game" / "note.txt");
  fs::create_symlink("../top.js", root / "game" / "top.js");
  fs::create_symlink(res / "app.js", root / "game" / "app.js");
  fs::create_symlink("sub/deep.js", root / "game" / "inner.js");
  fs::create_directory_symlink("sub", root / "game" / "sub2");
  fs::create_symlink("../own.js", root / "game" / "sub" / "up.js");
  for (const char* name :
       {"cap.vtt", "cap.png", "cap.txt", "f.ttf", "f.otf", "f.woff", "f.woff2", "f.bin"})
    fs::create_symlink(std::string("../other/") + name, root / "game" / name);
  fs::create_symlink("sub/en.vtt", root / "game" / "en.vtt");
  fs::create_symlink("sub/own.woff2", root / "game" / "own.woff2");
  fs::create_directory_symlink(root, base / "works-link");
  const std::vector<fs::path> scope{res, base / "works-link"};
  struct Case {
    fs::path file;
    int status;
    std::string_view nosniff;
  } cases[] = {
      {root / "game" / "own.js", 200, ""},
      {root / "game" / "style.css", 200, ""},
      {root / "game" / "inner.js", 200, ""}, // a link within the folder
      {root / "game" / "sub2" / "deep.js", 200, ""},
      {root / "game" / "linked.js", 403, ""},    // another work's script
      {root / "game" / "abs.css", 403, ""},      // its style sheet, by an absolute link
      {root / "game" / "lib" / "x.js", 403, ""}, // through a folder link
      {root / "game" / "lib" / "s.css", 403, ""},
      {root / "game" / "top.js", 403, ""},        // the root's
      {root / "game" / "app.js", 403, ""},        // the program's own
      {root / "game" / "sub" / "up.js", 403, ""}, // out of the folder below, into its parent
      {root / "game" / "pic.png", 200, ""},       // pictures and sounds as before
      {root / "game" / "lib" / "pic.png", 200, ""},
      {root / "game" / "beep.ogg", 200, ""},
      {root / "game" / "note.txt", 200, "nosniff"},
      {root / "game" / "cap.vtt", 403, ""}, // another work's captions
      {root / "game" / "cap.png", 403, ""}, // named as a picture
      {root / "game" / "cap.txt", 403, ""},
      {root / "game" / "lib" / "cap.vtt", 403, ""},
      {root / "game" / "f.ttf", 403, ""}, // another work's fonts, by whatever name
      {root / "game" / "f.otf", 403, ""},
      {root / "game" / "f.woff", 403, ""},
      {root / "game" / "f.woff2", 403, ""},
      {root / "game" / "f.bin", 403, ""},
      {root / "game" / "lib" / "f.ttf", 403, ""},
      {root / "game" / "en.vtt", 200, ""}, // a link within the folder
      {root / "game" / "own.woff2", 200, ""},
      {root / "game" / "sub2" / "en.vtt", 200, ""},
      {root / "other" / "x.js", 200, ""}, // by its own address: the page's policy decides
      {root / "other" / "cap.vtt", 200, ""},
  };
  for (const auto& c : cases) {
    for (const fs::path& spelled :
         {c.file, base / "works-link" / c.file.lexically_relative(root)}) {
      SCOPED_TRACE(spelled);
      auto r = serve_asset(uri_by_component(spelled), std::nullopt, scope);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(header(r, "X-Content-Type-Options"), c.nosniff);
      if (c.status == 403)
        EXPECT_EQ(r.body, "Forbidden");
    }
  }

  AssetHook hook;
  std::vector<fs::path> asked;
  hook.headers = [&](const fs::path&, const fs::path& requested, std::string_view) {
    asked.push_back(requested);
    return std::vector<Header>{};
  };
  const fs::path via = base / "works-link" / "game" / "own.js";
  EXPECT_EQ(serve_asset(uri_by_component(via), std::nullopt, scope, &hook).status, 200);
  EXPECT_EQ(serve_asset(uri_of(via), std::nullopt, scope, &hook).status, 200);
  EXPECT_EQ(asked, (std::vector<fs::path>{via, via}));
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
