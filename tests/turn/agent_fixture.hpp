#pragma once
// The agent on real parts: the fake agent as the child, run through the runner (AgentCase) or
// through a whole turn (TurnTest: the works root and data folder of the test's temporary home, a
// real state.db, in-memory credentials, a fixed clock and a sleeper that records its waits).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/sleeper.hpp"
#include "platform/time.hpp"
#include "store/state_store.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "turn/agent_turn.hpp"
#include "turn/dw_tui/runner.hpp"

namespace pebblix::test {
namespace fs = std::filesystem;
using Steps = nlohmann::ordered_json;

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

inline bool gone_soon(pid_t pid) {
  return wait_until([&] { return !process_running(pid); }, std::chrono::seconds(5));
}

// What an end path must leave: the process reaped (no zombie either) within 2 s. When all is
// well it is gone already, as the guard reaps everything before it exits.
inline bool reaped_soon(pid_t pid) {
  return wait_until([&] { return process_reaped(pid); }, std::chrono::seconds(2));
}

// Steps that leave a helper of every kind behind: one in the agent's group, one in a session
// of its own holding stdout, and one orphaned in a session of its own while the agent runs.
inline nlohmann::ordered_json helper_steps() {
  using J = nlohmann::ordered_json;
  return J::array({J{{"spawn", J::object()}},
                   J{{"spawn", {{"setsid", true}, {"hold_stdout", true}}}},
                   J{{"spawn", {{"setsid", true}, {"orphan", true}}}}});
}

// One run that leaves every kind of helper, reports one event and then hangs.
inline nlohmann::ordered_json hanging_agent_script() {
  auto steps = helper_steps();
  steps.push_back({{"out", R"({"type":"content","content":"working"})"}});
  steps.push_back({{"hang", true}});
  return nlohmann::ordered_json::array({steps});
}

// The agent and the helpers that run `record` shows.
inline std::vector<pid_t> agent_pids(const nlohmann::ordered_json& record) {
  std::vector<pid_t> pids = {record["pid"].get<pid_t>()};
  for (const auto& g : record["grandchildren"])
    pids.push_back(g["pid"].get<pid_t>());
  return pids;
}

struct AgentCase {
  std::filesystem::path root = current_home().home() / "Pebblix";
  // A script and records of its own: run as one process, the cases share the home.
  FakeAgent fake{current_home().root() / ("fake-" + std::to_string(next_case()))};
  RecordingSink sink;

  AgentCase() { std::filesystem::create_directories(root); }

  static int next_case() {
    static std::atomic<int> n{0};
    return n++;
  }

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

class RecordingSleeper final : public platform::Sleeper {
public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) const override {
    slices.push_back(d.count());
    if (on_slice)
      on_slice(slices.size());
    return true;
  }
  mutable std::vector<int64_t> slices;
  std::function<void(size_t)> on_slice;
};

inline store::StateStore open_state_db() {
  auto s = store::StateStore::open(current_home().data_dir() / "state.db");
  EXPECT_TRUE(s) << s.error().full();
  store::ThreadMetadata t;
  t.id = "main";
  t.preview = "p";
  t.model_provider = "deepseek";
  t.cwd = "/";
  t.cli_version = "test";
  EXPECT_TRUE(s->upsert_thread(t));
  return std::move(s.value());
}

// Steps of the fake agent.
inline Steps out(const Json& event) {
  return Steps{{"out", event.dump()}};
}
inline Steps content(const std::string& text) {
  return out(Json{{"type", "content"}, {"content", text}});
}
inline Steps metadata(uint64_t out_tokens, const std::string& session = "") {
  Json meta{{"input_tokens", 100}, {"output_tokens", out_tokens}, {"status", "completed"}};
  if (!session.empty())
    meta["session_id"] = session;
  return out(Json{{"type", "metadata"}, {"meta", meta}});
}
inline Steps done() {
  return out(Json{{"type", "done"}});
}
inline Steps write_file(const std::string& rel, const std::string& text) {
  return Steps{{"write", rel}, {"text", text}};
}
// One tool call in a real agent's order: announced, then (after `pause_ms`, the fake agent's
// default when negative) the tool's own steps, then its result.
inline Steps tool_call(const std::string& id, const std::string& name, const Json& input,
                       Steps does, long pause_ms = -1) {
  Steps step{{"tool", {{"id", id}, {"name", name}, {"input", input}}}, {"does", std::move(does)}};
  if (pause_ms >= 0)
    step["pause_ms"] = pause_ms;
  return step;
}
// A write_file call of `rel`: the folder and the file are made only after the announcement.
inline Steps write_call(const std::string& rel, const std::string& text,
                        const std::string& id = "w1", long pause_ms = -1,
                        const std::string& name = "write_file") {
  return tool_call(id, name, Json{{"path", rel}}, Steps::array({write_file(rel, text)}), pause_ms);
}
// A round that writes a page, reports it and answers.
inline Steps page_round(const std::string& dir, const std::string& html, const std::string& reply,
                        const std::string& session = "s1") {
  return Steps::array(
      {write_call(dir + "/index.html", html), content(reply), metadata(40, session), done()});
}
inline Steps silent_round() {
  return Steps::array({metadata(0), done()});
}

inline const std::string kEnglishPage = "<html><body>\n<h1>Quiz</h1>\n<button>Start</button>\n"
                                        "<button>Next</button>\n<p>Score: 0</p>\n</body></html>";
inline const std::string kChinesePage = "<html><body>\n<h1>小测验</h1>\n<button>开始</button>\n"
                                        "<button>下一题</button>\n<p>得分: 0</p>\n</body></html>";

class TurnTest : public ::testing::Test {
protected:
  TurnTest() {
    fs::create_directories(root);
    ::setenv("DRIFTWING_TUI_BIN", FakeAgent::exe().c_str(), 1);
  }

  turn::AgentTurn turn() {
    return turn::AgentTurn{sink,    services, sleeper, relay_key, cancel,
                           current, slot,     silent,  store,     {}};
  }
  AppResult<turn::AskResult> ask(turn::AskArgs a) { return turn::run_ask_turn(turn(), a); }
  AppResult<turn::AskResult> ask(const std::string& prompt) {
    turn::AskArgs a;
    a.prompt = prompt;
    return ask(a);
  }

  // The argument after `flag` in run n's command line; none without it.
  std::optional<std::string> arg_after(size_t run, const std::string& flag) const {
    Json argv = fake.record(run)["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag)
        return argv[i + 1].get<std::string>();
    return std::nullopt;
  }
  std::string system_prompt(size_t run = 0) const {
    return arg_after(run, "--append-system-prompt").value_or("");
  }
  std::string user_message(size_t run = 0) const {
    Json record = fake.record(run);
    return record["argv"].back().get<std::string>();
  }
  std::string env(size_t run, const std::string& name) const {
    Json record = fake.record(run);
    for (const auto& e : record["env"]) {
      std::string s = e.get<std::string>();
      if (s.starts_with(name + "="))
        return s.substr(name.size() + 1);
    }
    return "<unset>";
  }

  std::vector<store::MessageRecord> messages() {
    auto l = store.lock();
    EXPECT_TRUE(l);
    auto m = (**l)->list_messages("main", std::nullopt);
    EXPECT_TRUE(m);
    return m ? *m : std::vector<store::MessageRecord>{};
  }

  fs::path root = current_home().home() / "Pebblix";
  FakeAgent fake{current_home().root() / "fake"};
  RecordingSink sink;
  platform::MemoryCredentialStore creds;
  platform::FixedClock clock{platform::from_unix_seconds(1740821400)}; // 2025-03-01 09:30 UTC
  memory::Services services{creds, clock, pebblix::test::current_home().paths()};
  RecordingSleeper sleeper;
  std::string relay_key = "key-from-the-state";
  std::atomic<bool> cancel{false};
  platform::Locked<std::optional<works::CurrentProject>> current;
  turn::dw_tui::AgentSlot slot;
  std::atomic<uint32_t> silent{0};
  platform::Guarded<store::StateStore> store{open_state_db()};
};

// Moves a file's modification time past now, so a change shows in the next snapshot however
// coarse the file-system clock is.
inline void touch_later(const fs::path& p, int seconds = 60) {
  auto t = fs::file_time_type::clock::now() + std::chrono::seconds(seconds);
  fs::last_write_time(p, t);
}

template <typename F> std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

} // namespace pebblix::test
