#pragma once
// Runs the real fake agent through the runner and records what it emits.
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/events.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/temp_home.hpp"
#include "turn/dw_tui/runner.hpp"

namespace pebblix::test {

class RecordingSink final : public platform::EventSink {
public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<Json> of(std::string_view event) const {
    std::lock_guard l(m_);
    std::vector<Json> out;
    for (const auto& [e, p] : events_)
      if (e == event)
        out.push_back(p);
    return out;
  }

private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline bool wait_until(const auto& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Running, not a zombie.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline bool gone_soon(pid_t pid) {
  return wait_until([&] { return !process_running(pid); }, std::chrono::seconds(5));
}

struct AgentCase {
  std::filesystem::path root = current_home().home() / "Pebblix";
  FakeAgent fake{current_home().root() / "fake"};
  RecordingSink sink;

  AgentCase() { std::filesystem::create_directories(root); }

  turn::dw_tui::AgentInvocation invocation() {
    turn::dw_tui::AgentInvocation inv;
    inv.exe_path = FakeAgent::exe();
    inv.cwd = root;
    inv.system_prompt = "system";
    inv.user_message = "hello";
    inv.model = "m";
    inv.api_key = "k";
    inv.base_url = "http://127.0.0.1:9/v1";
    inv.events = &sink;
    return inv;
  }
};

} // namespace pebblix::test
