#include "app/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_icon.hpp"
#include "app/embedded_assets.hpp"
#include "shell/asset_server.hpp"
#include "shell/card_pages.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works/work_page.hpp"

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
// and the shim, then the rest of the file. Only the pages of the work the frame shows (its folder
// or below, any page name) are seeded from its store, each with an id of its own bound to that
// work; an index.html of any other folder comes with an empty seed and no id, other pages as
// they are. Every page has the policy header.
TEST(AppContext, AWorkPageIsServedWithItsHeadShieldedAndTheRestAsItIs) {
  const auto& home = pebblix::test::current_home();
  auto c = build_app_context(home.paths());
  ASSERT_TRUE(c.frame_pages);
  const fs::path dir = home.home() / "Pebblix" / "big";
  const fs::path other = home.home() / "Pebblix" / "other";
  const std::string rest = "<title>t</title></head><body>" + std::string(9u << 20, 'b') + "</body>";
  const std::string head = "<!doctype html><html><head>";
  for (const fs::path& page : {dir / "index.html", dir / "level2.html", dir / "sub" / "index.html",
                               other / "index.html", other / "level2.html"})
    pebblix::test::write_text(page, head + rest);
  pebblix::test::write_text(dir / ".pebblix-kv.json", R"({"__proto__":"7"})");
  pebblix::test::write_text(other / ".pebblix-kv.json", R"({"other":"1"})");
  auto serve = [&](const fs::path& page, std::optional<std::string_view> range = std::nullopt) {
    return shell::serve_asset("asset://localhost/" + page.string(), range, c.asset_scope,
                              &c.asset_hook);
  };
  const std::string policy = head + "\n" + works::content_policy_tag() + "\n";
  // The page's id: the shim's one literal after "var page = ".
  auto id_of = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex(R"re(var page = "([0-9a-f]{32})";)re"))
               ? m[1].str()
               : "";
  };

  auto unshown = serve(dir / "index.html");
  ASSERT_EQ(unshown.status, 200);
  EXPECT_EQ(unshown.body, policy + works::kv_shim("{}") + rest);
  EXPECT_EQ(header_of(unshown, "Content-Security-Policy"), works::page_content_policy(dir));

  c.frame_pages->show(
      shell::ShownWork{dir, fs::canonical(dir), fs::canonical(home.home() / "Pebblix")});
  std::vector<std::string> ids;
  for (const fs::path& page :
       {dir / "index.html", dir / "index.html", dir / "level2.html", dir / "sub" / "index.html"}) {
    auto r = serve(page);
    ASSERT_EQ(r.status, 200) << page;
    const std::string id = id_of(r.body);
    ASSERT_FALSE(id.empty()) << page;
    EXPECT_EQ(r.body, policy + works::kv_shim(R"({"__proto__":"7"})", id) + rest) << page;
    EXPECT_EQ(c.frame_pages->folder_of(id), fs::canonical(dir)) << page;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << "a fresh id every time";
    ids.push_back(id);
  }
  EXPECT_EQ(serve(dir / "index.html", "bytes=0-26").body, head);

  // Another work's pages, whatever leads there: nothing of its store, nothing to save with.
  auto theirs = serve(other / "index.html");
  EXPECT_EQ(theirs.body, policy + works::kv_shim("{}") + rest);
  EXPECT_EQ(theirs.body.find("\"other\""), std::string::npos);
  auto sibling = serve(other / "level2.html");
  EXPECT_EQ(sibling.body, head + rest);
  EXPECT_EQ(header_of(sibling, "Content-Security-Policy"), works::page_content_policy(other));
  EXPECT_FALSE(c.frame_pages->folder_of("0123456789abcdef0123456789abcdef"));

  // The shown folder swapped for a link to the other work: its page comes with neither the other
  // work's values nor an id to save with, and the ids of its own pages lead nowhere now.
  fs::rename(dir, home.home() / "Pebblix" / "big-moved");
  fs::create_directory_symlink(other, dir);
  auto swapped = serve(dir / "index.html");
  EXPECT_EQ(swapped.body, policy + works::kv_shim("{}") + rest);
  EXPECT_TRUE(id_of(swapped.body).empty());
  for (const std::string& id : ids)
    EXPECT_FALSE(c.frame_pages->folder_of(id));
}

// A page of the shown work whose seed is large asks for it as a script of its own folder named
// after its id, which answers the store as held at that moment. Only the id's own page folder,
// while the work's folder stands there, gets it: any other id, folder or name gets nothing.
TEST(AppContext, ALargeSeedIsAScriptOfThePagesFolderForThatPageOnly) {
  const auto& home = pebblix::test::current_home();
  auto c = build_app_context(home.paths());
  const fs::path works = home.home() / "Pebblix";
  const fs::path dir = works / "big";
  const fs::path other = works / "other";
  const std::string head = "<!doctype html><html><head>";
  const std::string rest = "<title>t</title></head><body>b</body>";
  for (const fs::path& page :
       {dir / "index.html", dir / "sub" / "index.html", other / "index.html"})
    pebblix::test::write_text(page, head + rest);
  // Past the inline bound, with markup the seed must carry as it is.
  nlohmann::json kv = nlohmann::json::object();
  for (int i = 0; kv.dump().size() <= works::kInlineSeedBytes; ++i)
    kv["level-" + std::to_string(i)] = std::string(60000, 'a' + i % 26) + "</script><!--";
  pebblix::test::write_text(dir / ".pebblix-kv.json", kv.dump());
  pebblix::test::write_text(other / ".pebblix-kv.json", R"({"other":"1"})");
  auto serve = [&](const fs::path& file) {
    return shell::serve_asset(shell::asset_address(file), std::nullopt, c.asset_scope,
                              &c.asset_hook, shell::kFrameOrigin);
  };
  auto seed_at = [&](const fs::path& folder, std::string_view id) {
    return serve(folder / works::seed_script_name(id));
  };
  auto id_of = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex(R"re(var page = "([0-9a-f]{32})";)re"))
               ? m[1].str()
               : "";
  };
  const std::string policy = head + "\n" + works::content_policy_tag() + "\n";
  auto held_seed = [&](const fs::path& folder) {
    return works::kv_seed_script(
        works::kv_seed_literal(works::read_kv_store_text(folder, home.paths())));
  };

  // Not shown: the page has no id, its seed stays inline (here: none of the store).
  EXPECT_EQ(serve(dir / "index.html").body, policy + works::kv_shim("{}") + rest);

  c.frame_pages->show(shell::ShownWork{dir, fs::canonical(dir), fs::canonical(works)});
  auto page = serve(dir / "index.html");
  const std::string id = id_of(page.body);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(page.body, policy + works::kv_shim_from_script(id) + rest);
  auto sub_page = serve(dir / "sub" / "index.html");
  const std::string sub_id = id_of(sub_page.body);
  ASSERT_FALSE(sub_id.empty());

  auto seed = seed_at(dir, id);
  ASSERT_EQ(seed.status, 200);
  EXPECT_EQ(seed.content_type, "text/javascript");
  EXPECT_EQ(header_of(seed, "Cache-Control"), "no-store");
  EXPECT_EQ(header_of(seed, "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(seed.body, works::kv_seed_script(works::kv_seed_literal(kv.dump())));
  EXPECT_EQ(seed_at(dir / "sub", sub_id).body, seed.body);

  // A save the page made is in the next request's answer, whether or not its file has it yet.
  auto saved =
      works::apply_kv_ops(dir.string(), {{works::KvOp::Kind::Set, "best", "99"}}, home.paths());
  ASSERT_TRUE(saved.at(0));
  kv["best"] = "99";
  EXPECT_EQ(seed_at(dir, id).body, works::kv_seed_script(works::kv_seed_literal(kv.dump())));
  EXPECT_EQ(seed_at(dir, id).body, held_seed(dir));

  // Another work's page id, forged and odd names, an id in a folder other than its page's.
  c.frame_pages->show(shell::ShownWork{other, fs::canonical(other), fs::canonical(works)});
  const std::string other_id = id_of(serve(other / "index.html").body);
  ASSERT_FALSE(other_id.empty());
  c.frame_pages->show(shell::ShownWork{dir, fs::canonical(dir), fs::canonical(works)});
  struct Row {
    fs::path asked;
  } refused[] = {
      {dir / works::seed_script_name(other_id)},
      {other / works::seed_script_name(id)},
      {dir / works::seed_script_name("0123456789abcdef0123456789abcdef")},
      {dir / works::seed_script_name("")},
      {dir / (works::seed_script_name(id) + "x")},
      {dir / works::seed_script_name(std::string(id).replace(0, 1, "G"))},
      {dir / "sub" / works::seed_script_name(id)},
      {dir / works::seed_script_name(sub_id)},
      {works / works::seed_script_name(id)},
      {dir / "missing" / works::seed_script_name(id)},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.asked);
    auto r = serve(row.asked);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("level-"), std::string::npos);
  }

  // Renamed: the old id answers neither at the new name nor at a folder made at the old one.
  fs::rename(dir, works / "big-moved");
  EXPECT_EQ(seed_at(works / "big-moved", id).status, 404);
  pebblix::test::write_text(dir / ".pebblix-kv.json", R"({"new":"1"})");
  EXPECT_EQ(seed_at(dir, id).status, 404);

  // Without the frame's pages (a share card's view): the seed inline, no script answered.
  auto cards = work_page_hook(home.paths(), nullptr);
  auto card = shell::serve_asset(shell::asset_address(works / "big-moved" / "index.html"),
                                 std::nullopt, c.asset_scope, &cards);
  EXPECT_EQ(card.body, policy + works::kv_shim(kv.dump()) + rest);
  EXPECT_EQ(
      shell::serve_asset(shell::asset_address(works / "big-moved" / works::seed_script_name(id)),
                         std::nullopt, c.asset_scope, &cards)
          .status,
      404);
}

// A change a page sends, as the shell hands it over with the frame's address: stored at once in
// the held store of the work its page was served for, so that the next page asked for is seeded
// with it (2,000 of them before it here), and only from that page's own folder.
TEST(AppContext, AChangeOfAPageIsInTheNextPagesSeedAtOnce) {
  const auto& home = pebblix::test::current_home();
  auto c = build_app_context(home.paths());
  ASSERT_TRUE(c.work_changes);
  EXPECT_EQ(c.work_change_event, works::kKvChangeEvent);
  const fs::path works = home.home() / "Pebblix";
  const fs::path dir = works / "game", other = works / "other";
  for (const fs::path& page : {dir / "index.html", other / "index.html"})
    pebblix::test::write_text(page, "<html><head></head></html>");
  auto serve = [&](const fs::path& page) {
    return shell::serve_asset(shell::asset_address(page), std::nullopt, c.asset_scope,
                              &c.asset_hook, shell::kFrameOrigin)
        .body;
  };
  auto id_of = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex(R"re(var page = "([0-9a-f]{32})";)re"))
               ? m[1].str()
               : "";
  };
  auto set = [](const std::string& id, const std::string& key, const std::string& value) {
    return nlohmann::json{{"page", id}, {"kind", "set"}, {"key", key}, {"value", value}}.dump();
  };
  c.frame_pages->show(shell::ShownWork{other, fs::canonical(other), fs::canonical(works)});
  const std::string theirs = id_of(serve(other / "index.html"));
  c.frame_pages->show(shell::ShownWork{dir, fs::canonical(dir), fs::canonical(works)});
  const std::string id = id_of(serve(dir / "index.html"));
  ASSERT_FALSE(id.empty());

  nlohmann::json want = nlohmann::json::object();
  for (int i = 0; i < 2000; ++i) {
    c.work_changes(dir / "index.html",
                   set(id, "count-" + std::to_string(i % 500), std::to_string(i)));
    want["count-" + std::to_string(i % 500)] = std::to_string(i);
  }
  // Another work's id, and this page's id from another work's page: nothing of either.
  c.work_changes(dir / "index.html", set(theirs, "forged", "1"));
  c.work_changes(other / "index.html", set(id, "forged", "1"));
  const std::string next = serve(dir / "index.html");
  EXPECT_NE(next.find(works::kv_shim(want.dump(), id_of(next))), std::string::npos)
      << "the next page is seeded with every change before it";
  EXPECT_EQ(works::read_kv_store_text(other, home.paths()), "{}");
  EXPECT_FALSE(fs::exists(dir / ".pebblix-kv.json")) << "on disk only by the store's writer";
}

// A page whose seed is a script of its own folder saves only once that script was answered: its
// changes before, and all of them when the script was refused (the work's folder moved away
// meanwhile), are refused and logged once; a page that says its seed did not come, though it
// was answered, saves nothing either.
TEST(AppContext, APageWhoseSeedScriptWasNotAnsweredSavesNothing) {
  const auto& home = pebblix::test::current_home();
  auto c = build_app_context(home.paths());
  const fs::path works = home.home() / "Pebblix";
  const fs::path dir = works / "saved";
  pebblix::test::write_text(dir / "index.html", "<html><head></head></html>");
  nlohmann::json kv = nlohmann::json::object();
  for (int i = 0; kv.dump().size() <= works::kInlineSeedBytes; ++i)
    kv["level-" + std::to_string(i)] = std::string(60000, 'a' + i % 26);
  pebblix::test::write_text(dir / ".pebblix-kv.json", kv.dump());
  auto serve = [&](const fs::path& file) {
    return shell::serve_asset(shell::asset_address(file), std::nullopt, c.asset_scope,
                              &c.asset_hook, shell::kFrameOrigin);
  };
  auto id_of = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex(R"re(var page = "([0-9a-f]{32})";)re"))
               ? m[1].str()
               : "";
  };
  auto change = [&](const std::string& id, const std::string& kind) {
    nlohmann::json j = {{"page", id}, {"kind", kind}};
    if (kind == "set")
      j.update({{"key", "level-0"}, {"value", "a fresh start"}});
    c.work_changes(dir / "index.html", j.dump());
  };
  auto stored = [&] { return nlohmann::json::parse(works::read_kv_store_text(dir, home.paths())); };
  c.frame_pages->show(shell::ShownWork{dir, fs::canonical(dir), fs::canonical(works)});
  const std::string early = id_of(serve(dir / "index.html").body);
  const std::string refused = id_of(serve(dir / "index.html").body);
  const std::string said = id_of(serve(dir / "index.html").body);
  const std::string answered = id_of(serve(dir / "index.html").body);
  for (const std::string& id : {early, refused, said, answered})
    ASSERT_FALSE(id.empty());

  ::testing::internal::CaptureStderr();
  change(early, "set"); // before its seed script was asked for
  change(early, "clear");
  EXPECT_EQ(serve(dir / works::seed_script_name(said)).status, 200);
  change(said, "unseeded");
  change(said, "set");
  EXPECT_EQ(serve(dir / works::seed_script_name(answered)).status, 200);
  // Moved away and back: the folder at that name is not the page's any more.
  fs::rename(dir, works / "saved-moved");
  EXPECT_EQ(serve(works / "saved-moved" / works::seed_script_name(refused)).status, 404);
  fs::rename(works / "saved-moved", dir);
  change(refused, "set");
  change(refused, "clear");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored(), kv) << "nothing written over what those pages could not read";
  for (const std::string& id : {early, said, refused}) {
    const std::string line = "的页面没有拿到已存的值 (page " + id + ")";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
  }

  change(answered, "set");
  kv["level-0"] = "a fresh start";
  EXPECT_EQ(stored(), kv) << "a page that got its seed saves";
}

// Each page's header allows what reaches a work's own files from one folder, as the page's
// address spells it (which is where its own addresses resolve): a page of the shown work, in
// whichever folder of it, its work's folder (as the app page spells it, or as it really is when
// asked so), so that a level in a folder uses the work's files one folder up; any other page, the
// works root's and every page while no work is shown, the folder it was asked in. An SVG
// document too; plain files get no policy.
TEST(AppContext, APageIsServedThePolicyOfItsWorksFolderOrElseItsOwn) {
  const auto& home = pebblix::test::current_home();
  const fs::path works = fs::canonical(home.home()) / "Pebblix";
  for (const char* page :
       {"a b;c/index.html", "a b;c/levels/two.html", "a b;c/levels/deep/3.html", "a b;c/pic.svg",
        "a b;c/art/pic.svg", "other/index.html", "other/levels/two.html", "top.html"})
    pebblix::test::write_text(works / page, "<!doctype html><html><head></head></html>");
  pebblix::test::write_text(works / "a b;c" / "notes.txt", "plain");
  fs::create_directory_symlink(home.home(), home.home().parent_path() / "home-link");
  const fs::path linked = home.home().parent_path() / "home-link" / "Pebblix";
  platform::Paths through_link = home.paths();
  through_link.works_root = linked;
  auto c = build_app_context(through_link);
  const fs::path game = works / "a b;c", game_linked = linked / "a b;c";
  enum Shown { None, Game };
  struct Row {
    Shown shown;
    fs::path asked, folder;
  } rows[] = {
      {None, game / "index.html", game},
      {None, game / "levels" / "two.html", game / "levels"},
      {None, game / "pic.svg", game},
      {None, game_linked / "index.html", game_linked},
      {None, game_linked / "levels" / "two.html", game_linked / "levels"},
      {Game, game_linked / "index.html", game_linked},
      {Game, game_linked / "levels" / "two.html", game_linked},
      {Game, game_linked / "levels" / "deep" / "3.html", game_linked},
      {Game, game_linked / "art" / "pic.svg", game_linked},
      {Game, game / "levels" / "two.html", game},
      {Game, linked / "other" / "levels" / "two.html", linked / "other" / "levels"},
      {Game, linked / "other" / "index.html", linked / "other"},
      {Game, linked / "top.html", linked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asked);
    c.frame_pages->show(row.shown == Game
                            ? std::optional(shell::ShownWork{game_linked, game, works})
                            : std::nullopt);
    auto r = shell::serve_asset(shell::asset_address(row.asked), std::nullopt, c.asset_scope,
                                &c.asset_hook, shell::kFrameOrigin);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header_of(r, "Content-Security-Policy"), works::page_content_policy(row.folder));
  }
  EXPECT_EQ(header_of(shell::serve_asset(shell::asset_address(game / "notes.txt"), std::nullopt,
                                         c.asset_scope, &c.asset_hook),
                      "Content-Security-Policy"),
            "");
  // The shown folder swapped for a link to another work: its pages are no shown work's.
  fs::rename(game, works / "moved");
  fs::create_directory_symlink(works / "other", game);
  c.frame_pages->show(shell::ShownWork{game_linked, game, works});
  auto swapped = shell::serve_asset(shell::asset_address(game_linked / "levels" / "two.html"),
                                    std::nullopt, c.asset_scope, &c.asset_hook);
  EXPECT_EQ(header_of(swapped, "Content-Security-Policy"),
            works::page_content_policy(game_linked / "levels"));
}

// The work frames read the shown work's own files (its folder and below, while that very folder
// stands at its place), asked by a frame: another work's file, a works root's file, a file behind
// a link out of the work and the program's own answer the app's page only, and so does every file
// while no work is shown. Every work page runs the script that hands its own sounds to the player.
TEST(AppContext, TheWorkFramesReadTheShownWorksFilesOnly) {
  const auto& home = pebblix::test::current_home();
  const fs::path works = fs::canonical(home.home()) / "Pebblix";
  pebblix::test::write_text(works / "game" / "levels.json", "{}");
  pebblix::test::write_text(works / "game" / "data" / "q.json", "{}");
  pebblix::test::write_text(works / "game" / "mod.js", "export const a = 1;");
  pebblix::test::write_text(works / "other" / "x.json", "{}");
  pebblix::test::write_text(works / "other" / "pic.png", "\x89PNG\r\n\x1a\nxxxx");
  pebblix::test::write_text(works / "other" / "x.js", "theirs();");
  pebblix::test::write_text(works / "top.json", "{}");
  fs::create_symlink("../other/pic.png", works / "game" / "linked.png");
  fs::create_symlink("levels.json", works / "game" / "inside.json");
  auto c = build_app_context(home.paths());
  ASSERT_TRUE(c.asset_hook.frames_may_read);
  auto origin_for = [&](const fs::path& file) {
    return header_of(shell::serve_asset(shell::asset_address(file), std::nullopt, c.asset_scope,
                                        &c.asset_hook, shell::kFrameOrigin),
                     "Access-Control-Allow-Origin");
  };
  enum Shown { None, Game, Other };
  const struct Row {
    Shown shown;
    fs::path file;
    std::string_view origin;
  } rows[] = {
      {Game, works / "game" / "levels.json", "null"},
      {Game, works / "game" / "data" / "q.json", "null"},
      {Game, works / "game" / "mod.js", "null"},
      {Game, works / "game" / "inside.json", "null"},
      {Game, works / "other" / "x.json", "pebblix://localhost"},
      {Game, works / "other" / "pic.png", "pebblix://localhost"},
      {Game, works / "other" / "x.js", "pebblix://localhost"},
      {Game, works / "top.json", "pebblix://localhost"},
      {Game, works / "game" / "linked.png", "pebblix://localhost"},
      {Other, works / "other" / "pic.png", "null"},
      {Other, works / "game" / "levels.json", "pebblix://localhost"},
      {None, works / "game" / "levels.json", "pebblix://localhost"},
      {None, works / "other" / "x.js", "pebblix://localhost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path folder = works / (row.shown == Other ? "other" : "game");
    c.frame_pages->show(row.shown == None ? std::nullopt
                                          : std::optional(shell::ShownWork{folder, folder, works}));
    EXPECT_EQ(origin_for(row.file), row.origin);
  }
  c.frame_pages->show(shell::ShownWork{works / "game", works / "game", works});
  EXPECT_FALSE(c.asset_hook.frames_may_read(c.asset_scope[0] / "app.json"));
  EXPECT_FALSE(c.asset_hook.frames_may_read(home.home() / "notes.json"));
  // Moved away and another work's folder linked in its place: nothing of either is the frames'.
  fs::rename(works / "game", works / "game-moved");
  fs::create_directory_symlink(works / "other", works / "game");
  EXPECT_EQ(origin_for(works / "game" / "x.json"), "pebblix://localhost");
  EXPECT_EQ(origin_for(works / "game-moved" / "levels.json"), "pebblix://localhost");
  EXPECT_EQ(c.frame_scripts, std::vector<std::string>{std::string(works::own_media_script())});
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
