// The dream command through the dispatcher: one run at a time.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "platform/scope_guard.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {

std::string memory_text() {
  std::string out;
  for (int i = 0; i < 200; ++i)
    out += "- (2025-03-01 09:30 UTC) 事实 " + std::to_string(i) + "\n";
  return out;
}

RelayReply good_reply() {
  std::string kept; // the newer half: as much as one dream may drop
  for (int i = 100; i < 200; ++i)
    kept += "- (2025-03-01 09:30 UTC) 事实 " + std::to_string(i) + "\n";
  Json a = {{"rewritten_memory", kept}, {"removed_count", 100}};
  return RelayReply::json(200, chat_reply(a.dump()));
}

TEST(DreamCommand, OneRunAtATime) {
  FakeRelay relay;
  write_text(current_home().data_dir() / "memory.md", memory_text());
  auto db = app::state_db_path(current_home().paths()).value();
  app::EventRelay nowhere;
  app::AppState state(
      turn::RelayConfig{"relay", relay.url(), "model", "k"},
      app::system_services(current_home().paths(),
                           platform::HttpClient::build(std::chrono::seconds(30)).value(), nowhere),
      store::StateStore::open(db).value(), turn::SavedSummary{});
  RecordingEvents events;
  RecordingWindow window;
  app::Dispatcher d(state, events, window);

  // A body that is not JSON is a command error; it must not keep the slot.
  relay.push(RelayReply::json(200, "oops"));
  auto failed = call(d, "run_dream_consolidation", Json::object());
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value["Deepseek"].get<std::string>().starts_with("dream resp json: "));

  RelayReply held = good_reply();
  held.hold_headers = true;
  relay.push(held);
  // The failed run was answered once its slot was free: the next run starts at once.
  auto first = std::async(std::launch::async,
                          [&] { return call(d, "run_dream_consolidation", Json::object()); });
  // However the checks below end, the held run is let go before its answer is waited for.
  platform::ScopeGuard let_go([&] { relay.release(); });
  ASSERT_TRUE(relay.wait_for_holds(1));
  auto second = call(d, "run_dream_consolidation", Json::object());
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.value.dump(), R"({"status":"skip","reason":"另一个做梦正在进行, 跳过"})");
  EXPECT_EQ(relay.requests().size(), 2u);
  relay.release();
  Answered done = first.get();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["status"], "ok");
  EXPECT_EQ(done.value["removed"], 100);
}

// Closing the program stops a dream that waits on the relay: the shutdown joins it within its
// bound (the client alone would wait ten minutes) and memory.md stays as it was.
TEST(DreamCommand, ShutdownStopsARunningDream) {
  FakeRelay relay;
  const auto memory = current_home().data_dir() / "memory.md";
  write_text(memory, memory_text());
  auto db = app::state_db_path(current_home().paths()).value();
  app::EventRelay nowhere;
  app::AppState state(
      turn::RelayConfig{"relay", relay.url(), "model", "k"},
      app::system_services(current_home().paths(),
                           platform::HttpClient::build(std::chrono::minutes(10)).value(), nowhere),
      store::StateStore::open(db).value(), turn::SavedSummary{});
  RecordingEvents events;
  RecordingWindow window;
  RelayReply held = good_reply();
  held.hold_headers = true;
  relay.push(held);
  std::vector<std::jthread> stragglers;
  std::promise<std::pair<bool, std::string>> answer;
  {
    app::Dispatcher d(state, events, window, app::command_table(), std::chrono::seconds(30),
                      [&](std::vector<std::jthread> s) { stragglers = std::move(s); });
    ASSERT_TRUE(d.invoke("run_dream_consolidation", Json::object(), [&](bool ok, std::string json) {
      answer.set_value({ok, json});
    }));
    ASSERT_TRUE(relay.wait_for_holds(1));
  }
  EXPECT_EQ(stragglers.size(), 0u);
  relay.release(); // a dream the stop did not reach ends now instead of in ten minutes
  stragglers.clear();
  auto [ok, json] = answer.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Json::parse(json)["reason"].get<std::string>().starts_with("dream net: ")) << json;
  EXPECT_EQ(read_text(memory), memory_text());
}

} // namespace
} // namespace pebblix::test
