#pragma once
// An AppState on a real state.db in the test's home, with recording stand-ins for the shell.
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/main_thread.hpp"
#include "app/run.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {

struct RecordingEvents : platform::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view e, const Json& p) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(e), p);
  }
};

struct RecordingWindow : app::WindowOps {
  std::atomic<int> destroys{0};
  void request_destroy() override { ++destroys; }
};

inline turn::RelayConfig test_relay() {
  return {"relay", "http://127.0.0.1:1/v1/chat/completions", "model", "key"};
}

// The real services over the test's home; events sent through them are dropped.
inline app::Services test_services() {
  static app::EventRelay nowhere;
  return app::system_services(current_home().paths(),
                              platform::HttpClient::build(std::chrono::seconds(600)).value(),
                              nowhere);
}

// One state per case's home. Like the program's, a state is never destroyed (a worker may still
// hold it); the earlier cases' states stay reachable here.
inline app::AppState& make_state() {
  static auto& states = *new std::vector<std::pair<std::filesystem::path, app::AppState*>>();
  if (states.empty() || states.back().first != current_home().root()) {
    auto db = app::state_db_path(current_home().paths()).value();
    states.emplace_back(current_home().root(),
                        new app::AppState(test_relay(), test_services(),
                                          store::StateStore::open(db).value(),
                                          turn::SavedSummary{}));
  }
  return *states.back().second;
}

// A dispatcher over the case's state, with recording stand-ins for the shell.
struct CommandsTest : ::testing::Test {
  app::AppState& state = make_state();
  RecordingEvents events;
  RecordingWindow window;
  app::Dispatcher d{state, events, window};
  std::filesystem::path root = current_home().home() / "Pebblix";

  // Stores the child's message and a reply holding a page on the main thread: work 2.
  void store_exchange(const std::string& ask, const std::string& page) {
    auto lock = state.store.lock();
    ASSERT_TRUE(lock.has_value());
    store::StateStore& s = ***lock;
    ASSERT_TRUE(app::ensure_main_thread(s, platform::system_clock()).has_value());
    ASSERT_TRUE(s.append_message("main", "user", ask).has_value());
    ASSERT_TRUE(s.append_message("main", "assistant", page).has_value());
  }
};

struct Answered {
  bool handled = false;
  bool ok = false;
  Json value;
};

// Invokes and waits for the one answer (generously: PIN hashing under the sanitizers on a busy
// machine takes long).
inline Answered call(app::Dispatcher& d, const std::string& name, Json payload) {
  auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto f = p->get_future();
  Answered a;
  a.handled = d.invoke(name, std::move(payload), [p](bool ok, std::string json) {
    p->set_value({ok, std::move(json)});
  });
  if (!a.handled)
    return a;
  if (f.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
    a.value = "no answer";
    return a;
  }
  auto [ok, json] = f.get();
  a.ok = ok;
  a.value = Json::parse(json);
  return a;
}

} // namespace pebblix::test
