// The works commands through the dispatcher, on an AppState over a real state.db.
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "app/main_thread.hpp"
#include "support/temp_home.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;
using pebblix::test::call;
using pebblix::test::write_text;

struct WorksCommands : ::testing::Test {
  AppState& state = pebblix::test::make_state();
  pebblix::test::RecordingEvents events;
  pebblix::test::RecordingWindow window;
  Dispatcher d{state, events, window};
  fs::path root = pebblix::test::current_home().home() / "Pebblix";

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

TEST_F(WorksCommands, KidStoreGalleryAndReplyDeletionEndToEnd) {
  write_text(root / "20250101_game" / "index.html", "<html></html>");
  auto set =
      call(d, "kid_kv_set",
           {{"projectDir", (root / "20250101_game").string()}, {"key", "k"}, {"value", "v"}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(pebblix::test::read_text(root / "20250101_game" / ".pebblix-kv.json"), R"({"k":"v"})");
  auto bad = call(d, "kid_kv_set", {{"projectDir", "/"}, {"key", "k"}, {"value", "v"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json({{"DbOp", "project_dir 不在 pebblix 根下"}}));

  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok);
  ASSERT_EQ(works.value.size(), 1u);
  EXPECT_EQ(works.value[0]["title"], "game");

  {
    auto lock = state.store.lock();
    ASSERT_TRUE(lock.has_value());
    store::StateStore& s = ***lock;
    ASSERT_TRUE(ensure_main_thread(s, platform::system_clock()).has_value());
    ASSERT_TRUE(s.append_message("main", "user", "make it").has_value());
    ASSERT_TRUE(s.append_message("main", "assistant", "<html>w</html>").has_value());
  }
  auto saved = call(d, "save_to_desktop", {{"workId", 2}, {"title", "w"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  auto del = call(d, "delete_work", {{"workId", 2}, {"path", nullptr}});
  ASSERT_TRUE(del.ok) << del.value.dump();
  auto lock = state.store.lock();
  EXPECT_TRUE((***lock).list_messages("main", std::nullopt).value().empty());
}

} // namespace
} // namespace pebblix::app
