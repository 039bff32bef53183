// The check of every page after the window shows, through the dispatcher and the page's first
// history page, on a real damaged state.db.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.hpp"
#include "app/window_hooks.hpp"
#include "app_fixture.hpp"
#include "store/state_file.hpp"
#include "store/store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

struct StoreCheck : CommandsTest {
  fs::path db = app::state_db_path(current_home().paths()).value();

  void seed(int n) {
    auto lock = state.store.lock();
    ASSERT_TRUE(lock);
    store::StateStore& s = ***lock;
    ASSERT_TRUE(app::ensure_main_thread(s, platform::system_clock()));
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(s.append_message("main", i % 2 ? "user" : "assistant",
                                   "m" + std::to_string(i) + std::string(300, 'x')));
  }

  // The store's hold, as start-up takes it.
  store::StateStore hold() {
    auto lock = state.store.lock();
    store::StateStore& s = ***lock;
    s.hold_writes([](store::StateStore& fresh) {
      return app::ensure_main_thread(fresh, platform::system_clock());
    });
    return s;
  }

  std::vector<std::pair<std::string, Json>> named(const std::string& name) {
    std::lock_guard l(events.m);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events.events)
      if (e.first == name)
        out.push_back(e);
    return out;
  }

  // Until the event comes (the check runs on a task of its own), within a bound only a check
  // that never tells reaches.
  Json wait_for(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = named(name); !e.empty())
        return e.front().second;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json(name + " never came within 30 s");
  }

  std::vector<std::string> kept_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
      if (e.path().filename().native().starts_with("state.db.broken-"))
        out.push_back(e.path());
    return out;
  }
};

TEST_F(StoreCheck, ADamagedPageFoundAfterTheWindowShowsIsSetAsideAndTheWaitingTurnWritesAnew) {
  seed(80);
  damage_page(db, "messages", 2);
  const std::string damaged = read_text(db);
  const store::StateStore held = hold();

  // A turn's write that came before the check's answer.
  store::StoreResult<void> written;
  std::jthread turn([&] {
    auto lock = state.store.lock();
    written = (***lock).append_message("main", "user", "after");
  });
  app::start_store_check(d, state, events, held);
  turn.join();
  // The held write went on only once the check had answered, and set the damaged file aside.
  ASSERT_EQ(kept_files().size(), 1u) << "the check let the held write into the damaged store";
  ASSERT_TRUE(written) << written.error().full();

  // Told only once the page listens: its first history page, which reads the new store.
  const Answered page = call(d, "load_history_page", Json{{"offset", 0}, {"limit", 30}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  const Json told = wait_for("store_broken");
  ASSERT_TRUE(told.is_object()) << told.dump();
  const std::string kept = told.at("kept");
  EXPECT_EQ(kept_files(), std::vector<std::string>{kept});
  EXPECT_EQ(read_text(kept), damaged) << "kept as it was found";
  auto listed = (***state.store.lock()).list_messages("main", std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(contents(*listed), std::vector<std::string>{"after"});

  ASSERT_TRUE(call(d, "load_history_page", Json{{"offset", 0}, {"limit", 30}}).ok);
  EXPECT_EQ(named("store_broken").size(), 1u) << "told once";

  // The next start is a normal one.
  auto next = store::open_state_store(db, platform::system_clock());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->set_aside);
}

TEST_F(StoreCheck, ASoundStoreIsLeftAsItIsAndNothingIsTold) {
  seed(10);
  const store::StateStore held = hold();
  app::start_store_check(d, state, events, held);
  ASSERT_TRUE(call(d, "load_history_page", Json{{"offset", 0}, {"limit", 30}}).ok);
  // A write waits for the answer, so once it lands the check has answered.
  {
    auto lock = state.store.lock();
    ASSERT_TRUE((***lock).append_message("main", "user", "after"));
  }
  EXPECT_TRUE(named("store_broken").empty());
  EXPECT_TRUE(kept_files().empty());
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM messages"), "11");
}

} // namespace
} // namespace pebblix::test
