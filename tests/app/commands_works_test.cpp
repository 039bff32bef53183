// The works commands through the dispatcher, on an AppState over a real state.db.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/main_thread.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;
using pebblix::test::call;
using pebblix::test::write_text;

struct WorksCommands : pebblix::test::CommandsTest {
  std::optional<works::CurrentProject> current() {
    return state.current_project.with([](auto& cp) { return cp; });
  }
  void set_current(std::optional<std::string> session) {
    state.current_project.with([&](auto& cp) { cp = works::CurrentProject{root / "w", session}; });
  }
};

TEST_F(WorksCommands, NewProjectAndResetSession) {
  set_current("s-1");
  auto r = call(d, "reset_dw_session", Json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(current().has_value());
  EXPECT_EQ(current()->cwd, root / "w");
  EXPECT_EQ(current()->session_id, std::nullopt);

  ASSERT_TRUE(call(d, "new_project", Json::object()).ok);
  EXPECT_FALSE(current().has_value());
  auto again = call(d, "reset_dw_session", Json::object());
  ASSERT_TRUE(again.ok);
  EXPECT_FALSE(current().has_value());
}

TEST_F(WorksCommands, ClearAllWorksCountsFoldersAndResets) {
  for (const char* w : {"a", "b", "c"})
    write_text(root / w / "index.html", "x");
  write_text(root / "loose.txt", "x");
  const fs::path outside = pebblix::test::current_home().home() / "keep";
  write_text(outside / "f", "x");
  set_current("s");
  auto r = call(d, "clear_all_works", Json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 3);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(current().has_value());

  fs::create_symlink(outside, root / "link");
  set_current("s");
  r = call(d, "clear_all_works", Json::object());
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(fs::exists(outside / "f"));
  EXPECT_FALSE(current().has_value());
}

// A page saving in a burst, into two works at once: every call answered once, each folder's file
// as the calls one by one would leave it; other at-once commands go on being answered.
TEST_F(WorksCommands, ABurstOfSavesIsAnsweredOnceEachAndStoredInOrder) {
  const fs::path a = root / "20250101_a", b = root / "20250101_b";
  write_text(a / "index.html", "<html></html>");
  write_text(b / "index.html", "<html></html>");
  std::mutex m;
  std::vector<std::pair<int, std::string>> answers; // call number, answer
  int n = 0;
  auto send = [&](const char* name, Json payload) {
    int i = n++;
    ASSERT_TRUE(d.invoke(name, std::move(payload), [&, i](bool ok, std::string json) {
      std::lock_guard l(m);
      answers.emplace_back(i, (ok ? "" : "!") + json);
    }));
  };
  for (int i = 0; i < 300; ++i) {
    const fs::path& dir = i % 3 ? a : b;
    send("kid_kv_set", {{"projectDir", dir.string()},
                        {"key", "k" + std::to_string(i % 50)},
                        {"value", std::to_string(i)}});
    if (i == 100)
      send("kid_kv_clear", {{"projectDir", a.string()}});
    if (i == 150)
      send("kid_kv_set",
           {{"projectDir", a.string()}, {"key", "big"}, {"value", std::string(65537, 'v')}});
    if (i == 200)
      send("kid_kv_del", {{"projectDir", b.string()}, {"key", "k0"}});
    if (i == 250)
      send("kid_kv_set", {{"projectDir", a.string()}, {"key", 5}, {"value", "x"}});
  }
  EXPECT_TRUE(call(d, "has_parent_pin", Json::object()).ok);
  for (int spin = 0; spin < 18000; ++spin) {
    {
      std::lock_guard l(m);
      if (answers.size() >= static_cast<size_t>(n))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(m);
  ASSERT_EQ(answers.size(), static_cast<size_t>(n));
  std::vector<int> order;
  for (const auto& [i, json] : answers) {
    order.push_back(i);
    if (i == 152) // the value over the limit
      EXPECT_EQ(json, R"(!{"DbOp":"kv key/value 过大"})");
    else if (i == 254) // the key that is no text
      EXPECT_EQ(json, "!\"invalid args `key` for command `kid_kv_set`: invalid type: integer "
                      "`5`, expected a string\"");
    else
      EXPECT_EQ(json, "null") << i;
  }
  std::vector<int> sent(static_cast<size_t>(n));
  std::iota(sent.begin(), sent.end(), 0);
  EXPECT_EQ(order, sent); // each once, in delivery order

  // The same calls one by one, on a model.
  std::map<std::string, std::string> ma, mb;
  for (int i = 0; i < 300; ++i) {
    (i % 3 ? ma : mb)["k" + std::to_string(i % 50)] = std::to_string(i);
    if (i == 100)
      ma.clear();
    if (i == 200)
      mb.erase("k0");
  }
  EXPECT_EQ(works::read_kv_store(a, pebblix::test::current_home().paths()), Json(ma));
  EXPECT_EQ(works::read_kv_store(b, pebblix::test::current_home().paths()), Json(mb));
}

// Only a folder below the works root can be shown, checked by its spelling: one not made yet is
// held ("pending": the agent announces a page before its tool makes the folder), one with
// something else at its name is held and refused its pages ("refused"); the root itself, "..",
// and anything outside leave nothing shown. A page's id keeps the folder of the work it was
// served for, whatever is shown now.
TEST_F(WorksCommands, TheShownWorkIsOneWorkAndPageIdsKeepTheirFolder) {
  const fs::path game = root / "game";
  write_text(game / "index.html", "<html></html>");
  write_text(root / "loose.html", "x");
  const fs::path outside = pebblix::test::current_home().home() / "elsewhere";
  write_text(outside / "index.html", "x");
  shell::FramePages& pages = *state.services.frame_pages;
  auto show = [&](Json folder) {
    return call(d, "set_shown_work", {{"folder", std::move(folder)}});
  };

  auto shown = show((root / "game" / "." / "").string());
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  EXPECT_EQ(shown.value, "shown");
  ASSERT_TRUE(pages.shown());
  EXPECT_EQ(pages.shown()->canonical, fs::canonical(game));
  EXPECT_EQ(pages.shown()->spelled, game / "");
  auto held = pages.shown_holder(fs::canonical(game) / "index.html");
  ASSERT_TRUE(held);
  const std::string id = pages.mint(*held);

  for (const auto& [folder, answer] :
       {std::pair{root / "missing", "pending"}, std::pair{root / "new" / "deeper", "pending"},
        std::pair{root / "loose.html", "refused"}}) {
    auto r = show(folder.string());
    ASSERT_TRUE(r.ok) << folder << r.value.dump();
    EXPECT_EQ(r.value, answer) << folder;
    const auto held_now = pages.shown();
    ASSERT_EQ(held_now.has_value(), r.value == "pending") << "a refused one loads no page";
    if (held_now) {
      EXPECT_EQ(held_now->spelled, folder);
      EXPECT_EQ(held_now->canonical, fs::canonical(root) / folder.lexically_relative(root));
    }
  }
  for (const Json& refused :
       {Json(root.string()), Json((root / "").string()), Json((root / ".").string()),
        Json((root / "game" / ".." / "game").string()), Json(outside.string()),
        Json((root.string() + "-other/game")), Json("game"), Json("//server/share/game")}) {
    ASSERT_TRUE(show(game.string()).ok);
    EXPECT_FALSE(show(refused).ok) << refused;
    EXPECT_FALSE(pages.shown()) << refused;
  }
  EXPECT_FALSE(show(5).ok);
  ASSERT_TRUE(show(game.string()).ok);
  ASSERT_TRUE(call(d, "set_shown_work", Json::object()).ok);
  EXPECT_FALSE(pages.shown());

  EXPECT_EQ(pages.folder_of(id), fs::canonical(game));
  EXPECT_EQ(pages.folder_of(id.substr(1)), std::nullopt);
}

// The page a turn wrote is told with the shown work, by the address the frame loads: it is taken
// once, by that address alone (not a sub-page of the page before, nor its reload after), and a
// later change of the shown work without one forgets it.
TEST_F(WorksCommands, TheWrittenPageIsTakenOnceByItsAddress) {
  const fs::path game = root / "game";
  write_text(game / "index.html", "<html></html>");
  shell::FramePages& pages = *state.services.frame_pages;
  const std::string page = "asset://localhost/%2Fw%2Fgame%2Findex.html?t=2";
  auto show = [&](Json args) { return call(d, "set_shown_work", std::move(args)).value; };

  ASSERT_EQ(show({{"folder", game.string()}, {"written", page}}), "shown");
  EXPECT_FALSE(pages.take_written("asset://localhost/%2Fw%2Fgame%2Fsub.html?1"));
  EXPECT_FALSE(pages.take_written("asset://localhost/%2Fw%2Fgame%2Findex.html?t=1"));
  EXPECT_TRUE(pages.take_written(page));
  EXPECT_FALSE(pages.take_written(page)) << "its reload is no turn's";

  for (const Json& later :
       {Json{{"folder", game.string()}}, Json{{"folder", game.string()}, {"written", nullptr}},
        Json::object()}) {
    ASSERT_EQ(show({{"folder", game.string()}, {"written", page}}), "shown");
    show(later);
    EXPECT_FALSE(pages.take_written(page)) << later.dump();
  }
  EXPECT_EQ(show({{"folder", (root / "missing").string()}, {"written", page}}), "pending");
  EXPECT_TRUE(pages.take_written(page)) << "a new work's first page, made after it was told";
}

// A change by folder alone goes nowhere through a link below the root, not even to the work it
// leads to.
TEST_F(WorksCommands, ASaveByFolderGoesNowhereThroughALink) {
  write_text(root / "other" / "index.html", "x");
  fs::create_directory_symlink(root / "other", root / "link");
  auto through = call(d, "kid_kv_set",
                      {{"projectDir", (root / "link").string()}, {"key", "k"}, {"value", "v"}});
  EXPECT_FALSE(through.ok);
  EXPECT_EQ(works::read_kv_store(root / "other", pebblix::test::current_home().paths()),
            Json::object());
}

// The shown work's store is never let go, however many other works' stores are read beside it
// (the gallery's, a share card's); once shown no more it is one of the others.
TEST_F(WorksCommands, TheShownWorksStoreIsKeptWhateverElseIsOpened) {
  const auto& paths = pebblix::test::current_home().paths();
  const fs::path stage = root / "stage";
  write_text(stage / "index.html", "<html></html>");
  ASSERT_EQ(call(d, "set_shown_work", {{"folder", stage.string()}}).value, "shown");
  ASSERT_TRUE(
      call(d, "kid_kv_set", {{"projectDir", stage.string()}, {"key", "k"}, {"value", "v"}}).ok);
  works::held_kv_stores().write_all();
  const platform::UniqueFd fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto open_others = [&](const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
      const fs::path other = root / (prefix + std::to_string(i));
      fs::create_directories(other);
      EXPECT_EQ(works::read_kv_store(other, paths), Json::object());
    }
  };
  open_others("other");
  EXPECT_TRUE(works::held_kv_stores().holds(fd.get())) << "the shown work's store was let go";
  ASSERT_TRUE(call(d, "set_shown_work", Json::object()).ok);
  open_others("later");
  EXPECT_FALSE(works::held_kv_stores().holds(fd.get()));
  EXPECT_EQ(works::read_kv_store(stage, paths), Json({{"k", "v"}}));
}

// The way out writes every save the lane took, even while another task outlives the shutdown
// bound: that bound never cuts the last saves short.
TEST_F(WorksCommands, TheWayOutWritesTheLastSavesWhateverElseHangs) {
  const fs::path w = root / "20250101_last";
  write_text(w / "index.html", "<html></html>");
  std::vector<std::jthread> stragglers;
  std::atomic<bool> release = false;
  {
    Dispatcher local(state, events, window, command_table(), std::chrono::milliseconds(50),
                     [&](std::vector<std::jthread> left) {
                       for (auto& t : left)
                         stragglers.push_back(std::move(t));
                     });
    ASSERT_TRUE(local.start_task("hangs", [&](std::stop_token) {
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(local.invoke("kid_kv_set",
                               {{"projectDir", w.string()},
                                {"key", "k" + std::to_string(i % 10)},
                                {"value", std::to_string(i)}},
                               [](bool, std::string) {}));
  }
  EXPECT_EQ(pebblix::test::read_text(w / ".pebblix-kv.json"),
            R"({"k0":"90","k1":"91","k2":"92","k3":"93","k4":"94","k5":"95","k6":"96","k7":"97",)"
            R"("k8":"98","k9":"99"})")
      << "the saves queued at the way out were not written";
  release = true;
  for (auto& t : stragglers)
    t.join();
}

TEST_F(WorksCommands, KidStoreGalleryAndReplyDeletionEndToEnd) {
  write_text(root / "20250101_game" / "index.html", "<html></html>");
  auto set =
      call(d, "kid_kv_set",
           {{"projectDir", (root / "20250101_game").string()}, {"key", "k"}, {"value", "v"}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  works::held_kv_stores().write_all(); // as the way out does
  EXPECT_EQ(pebblix::test::read_text(root / "20250101_game" / ".pebblix-kv.json"), R"({"k":"v"})");
  auto bad = call(d, "kid_kv_set", {{"projectDir", "/"}, {"key", "k"}, {"value", "v"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json({{"DbOp", "project_dir 不在 pebblix 根下"}}));

  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok);
  ASSERT_EQ(works.value.size(), 1u);
  EXPECT_EQ(works.value[0]["title"], "game");

  store_exchange("make it", "<html>w</html>");
  auto saved = call(d, "save_to_desktop", {{"workId", 2}, {"title", "w"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  auto del = call(d, "delete_work", {{"workId", 2}, {"path", nullptr}});
  ASSERT_TRUE(del.ok) << del.value.dump();
  auto lock = state.store.lock();
  EXPECT_TRUE((***lock).list_messages("main", std::nullopt).value().empty());
}

// The works commands reach the folders through the services' paths, never through HOME: with
// the paths pointed away from the home, nothing lands under ~/Pebblix or ~/.pebblix.
TEST(WorksCommandPaths, CommandsUseTheServicesPathsAndLeaveHomeAlone) {
  const fs::path home = pebblix::test::current_home().home();
  const fs::path away = home / "away";
  Services services = pebblix::test::test_services();
  services.paths = {away / "data", away / "works", away / "desk"};
  auto db = state_db_path(services.paths);
  ASSERT_TRUE(db) << db.error();
  AppState state(pebblix::test::test_relay(), services, store::StateStore::open(*db).value(),
                 turn::SavedSummary{});
  pebblix::test::RecordingEvents events;
  pebblix::test::RecordingWindow window;
  Dispatcher d{state, events, window};
  // A work under the home's own root, which the commands must not see.
  write_text(home / "Pebblix" / "20240101_home" / "index.html", "<html></html>");

  auto made = call(d, "create_instant_project", {{"name", "g"}, {"html", "<html></html>"}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  const fs::path dir = made.value["project_dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), away / "works");

  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok);
  ASSERT_EQ(works.value.size(), 1u) << works.value.dump();
  EXPECT_EQ(works.value[0]["path"], (dir / "index.html").string());
  auto pin = call(d, "toggle_pin", {{"id", works.value[0]["id"]}});
  ASSERT_TRUE(pin.ok) << pin.value.dump();
  EXPECT_TRUE(fs::exists(away / "data" / "pins.json"));

  struct Case {
    Json payload;
    bool ok;
  };
  for (const Case& c : {Case{{{"projectDir", dir.string()}, {"key", "k"}, {"value", "v"}}, true},
                        Case{{{"projectDir", (home / "Pebblix" / "20240101_home").string()},
                              {"key", "k"},
                              {"value", "v"}},
                             false}}) {
    auto r = call(d, "kid_kv_set", c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.payload.dump() << " → " << r.value.dump();
  }
  auto pruned = call(d, "prune_old_messages", {{"beforeId", 1}});
  EXPECT_TRUE(pruned.ok) << pruned.value.dump();

  auto cleared = call(d, "clear_all_works", Json::object());
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, 1);
  EXPECT_TRUE(fs::exists(home / "Pebblix" / "20240101_home" / "index.html"));
  EXPECT_FALSE(fs::exists(home / "Pebblix" / "20240101_home" / ".pebblix-kv.json"));
  EXPECT_FALSE(fs::exists(home / ".pebblix" / "pins.json"));
}

} // namespace
} // namespace pebblix::app
