// A work's changes as its pages send them: each checked against the folder its page id was
// served for, applied to the held store at once, by the rules of its own command.
#include "app/work_saves.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;
using pebblix::test::write_text;

struct WorkSavesTest : ::testing::Test {
  std::shared_ptr<shell::FramePages> pages = std::make_shared<shell::FramePages>();
  WorkSaves saves{pages};
  fs::path root = pebblix::test::current_home().home() / "Pebblix";

  fs::path real_root() { return fs::canonical(root); }
  // A page of `work` served as the asset scheme serves it: shown, an id minted for it.
  std::string serve(const std::string& work, const std::string& page = "index.html") {
    write_text(root / work / page, "<html></html>");
    pages->show(shell::ShownWork{root / work, real_root() / work, real_root()});
    auto held = pages->shown_holder(real_root() / work / page);
    EXPECT_TRUE(held) << work;
    held->page_folder = (real_root() / work / page).parent_path();
    return pages->mint(*held);
  }
  Json store_of(const std::string& work) {
    return works::read_kv_store(root / work, pebblix::test::current_home().paths());
  }
  static std::string set(const std::string& id, const std::string& key, const std::string& value) {
    return Json{{"page", id}, {"kind", "set"}, {"key", key}, {"value", value}}.dump();
  }
  static std::string del(const std::string& id, const std::string& key) {
    return Json{{"page", id}, {"kind", "del"}, {"key", key}}.dump();
  }
  static std::string clear(const std::string& id) {
    return Json{{"page", id}, {"kind", "clear"}}.dump();
  }
  static std::string unseeded(const std::string& id) {
    return Json{{"page", id}, {"kind", "unseeded"}}.dump();
  }
};

// Each change by the rules of its own command, in the order they came, the store as the
// commands one by one would leave it; a refused change changes nothing.
TEST_F(WorkSavesTest, EachChangeGoesInAtOnceByTheRulesOfItsCommand) {
  const std::string id = serve("game");
  const fs::path page = root / "game" / "index.html";
  auto take = [&](const std::string& change) {
    auto r = saves.take(page, change);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(take(set(id, "a", "1")), "ok");
  EXPECT_EQ(store_of("game"), Json({{"a", "1"}})) << "held at once, before any write";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {set(id, "big", std::string(65537, 'v')), "kv key/value 过大"},
      {set(id, std::string(513, 'k'), "v"), "kv key/value 过大"},
      {set(id, std::string(512, 'k'), std::string(65536, 'v')), "ok"},
      {del(id, "a"), "ok"},
      {del(id, "missing"), "ok"},
      {set(id, "b", "2"), "ok"},
      {clear(id), "ok"},
      {set(id, "c", "3"), "ok"},
  };
  for (const auto& [change, answer] : rows)
    EXPECT_EQ(take(change), answer) << change.substr(0, 80);
  EXPECT_EQ(store_of("game"), Json({{"c", "3"}}));

  // The key bound counts as the changes come: a delete makes room for the set after it.
  for (int i = 0; i < 1023; ++i)
    ASSERT_EQ(take(set(id, "k" + std::to_string(i), "v")), "ok");
  EXPECT_EQ(take(set(id, "over", "1")), "kv 条数超 1024");
  EXPECT_EQ(take(set(id, "c", "again")), "kv 条数超 1024");
  EXPECT_EQ(take(del(id, "k0")), "ok");
  EXPECT_EQ(take(set(id, "over", "1")), "ok");
  EXPECT_EQ(store_of("game").size(), 1024u);
  EXPECT_EQ(store_of("game")["c"], "3");
}

// A change is taken only from a page of the very folder its id was served for: not with another
// page's id (of another work, or of another folder of the same work), not with an id given to
// no page, not when it is no change at all.
TEST_F(WorkSavesTest, AChangeIsTakenOnlyFromAPageOfTheFolderItsIdWasServedFor) {
  const std::string game = serve("game");
  const std::string level = serve("game", "levels/two.html");
  const std::string other = serve("other");
  const fs::path game_page = root / "game" / "index.html";
  struct Row {
    std::string name;
    fs::path page;
    std::string change;
  };
  const std::vector<Row> rows = {
      {"another work's page with this id", root / "other" / "index.html", set(game, "k", "v")},
      {"this work's page with another work's id", game_page, set(other, "k", "v")},
      {"the page of a folder below with the work's page id", root / "game" / "levels" / "two.html",
       set(game, "k", "v")},
      {"the work's page with the id of a page below", game_page, set(level, "k", "v")},
      {"an id given to no page", game_page, set("0123456789abcdef0123456789abcdef", "k", "v")},
      {"a page outside the root", pebblix::test::current_home().home() / "index.html",
       set(game, "k", "v")},
      {"no change", game_page, R"({"page":")" + game + R"(","kind":"drop"})"},
      {"not a text of the shim's", game_page, "set k v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(saves.take(row.page, row.change));
    EXPECT_EQ(store_of("game"), Json::object());
    EXPECT_EQ(store_of("other"), Json::object());
  }
  // Nor can a page mark another's seed missing.
  EXPECT_FALSE(saves.take(root / "other" / "index.html", unseeded(game)));
  EXPECT_EQ(pages->seed(game), shell::FramePages::Seed::InPage);

  // Its own pages, each with its own id, the address spelled as the frame spells it.
  EXPECT_TRUE(saves.take(root / "game" / "." / "index.html", set(game, "a", "1")));
  EXPECT_TRUE(saves.take(root / "game" / "levels" / "two.html", set(level, "b", "2")));
  EXPECT_TRUE(saves.take(root / "other" / "index.html", set(other, "c", "3")));
  EXPECT_EQ(store_of("game"), Json({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(store_of("other"), Json({{"c", "3"}}));
}

// A page's changes go to the very folder it was served for and nowhere else: not to a new work
// made under the name of one renamed or deleted (ext4 may give it the old inode number), not to
// the work that the folder's name, swapped for a link, now leads to.
TEST_F(WorkSavesTest, APagesChangesGoOnlyToTheVeryFolderItWasServedFor) {
  write_text(root / "other" / "index.html", "x");
  struct Row {
    std::string name;
    std::function<void(const std::string& w)> replace;
  };
  const std::vector<Row> rows = {
      {"renamed, then made again",
       [&](const std::string& w) {
         fs::rename(root / w, root / (w + "-moved"));
         fs::create_directories(root / w);
       }},
      {"deleted, then made again",
       [&](const std::string& w) {
         fs::remove_all(root / w);
         fs::create_directories(root / w);
       }},
      {"swapped for a link to another work",
       [&](const std::string& w) {
         fs::remove_all(root / w);
         fs::create_directory_symlink(root / "other", root / w);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string w = "w" + std::to_string(n++);
    const std::string id = serve(w);
    const fs::path page = root / w / "index.html";
    ASSERT_TRUE(saves.take(page, set(id, "level", "1")));
    row.replace(w);
    EXPECT_FALSE(saves.take(page, set(id, "level", "2")));
    EXPECT_EQ(store_of("other"), Json::object());
    if (!fs::is_symlink(root / w))
      EXPECT_EQ(store_of(w), Json::object()) << "nothing in the new work";
  }
}

// A page that did not get its seed takes no saves: one whose seed script was not answered, and
// one that says its seed did not come (its script was answered but never ran). Each is logged
// once; a page whose seed came saves as any other.
TEST_F(WorkSavesTest, APageWithoutItsSeedSavesNothingAndIsLoggedOnce) {
  using Seed = shell::FramePages::Seed;
  const fs::path page = root / "game" / "index.html";
  const std::string awaited = serve("game");
  pages->await_seed(awaited);
  const std::string answered = serve("game");
  pages->await_seed(answered);
  pages->seed_answered(answered);
  const std::string said = serve("game");
  pages->await_seed(said);
  pages->seed_answered(said);
  pages->seed_answered(serve("game")); // an answer for a page seeded inline changes nothing

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(saves.take(page, set(awaited, "best", "0")));
  EXPECT_FALSE(saves.take(page, clear(awaited)));
  EXPECT_FALSE(saves.take(page, unseeded(said)));
  EXPECT_FALSE(saves.take(page, set(said, "best", "0")));
  EXPECT_FALSE(saves.take(page, unseeded(said)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store_of("game"), Json::object());
  EXPECT_EQ(pages->seed(awaited), Seed::Missing);
  EXPECT_EQ(pages->seed(said), Seed::Missing);
  for (const std::string& id : {awaited, said}) {
    const std::string line = "⚠️ " + fs::canonical(root / "game").string() +
                             " 的页面没有拿到已存的值 (page " + id + ")";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
  }
  EXPECT_TRUE(saves.take(page, set(answered, "best", "9")));
  EXPECT_EQ(store_of("game"), Json({{"best", "9"}}));
}

} // namespace
} // namespace pebblix::app
