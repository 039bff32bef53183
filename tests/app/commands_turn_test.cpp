// The turn commands through the dispatcher: the program closing stops a running turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/main_thread.hpp"
#include "platform/credentials.hpp"
#include "platform/sleeper.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/fake_relay.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "turn/turn_gate.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::app {
namespace {

using namespace std::chrono_literals;

using test::process_running;
using test::wait_until;

// The answer of one invocation, once it comes.
struct Pending {
  std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise =
      std::make_shared<std::promise<std::pair<bool, std::string>>>();
  std::future<std::pair<bool, std::string>> answer = promise->get_future();
  Resolver resolver() {
    return [p = promise](bool ok, std::string json) { p->set_value({ok, std::move(json)}); };
  }
};

class TurnMarks : public test::CommandsTest {};

// A state over the case's home whose relay is `relay_url`.
AppState& turn_state(const std::string& relay_url) {
  static platform::MemoryCredentialStore creds;
  static EventRelay nowhere;
  Services services{platform::system_clock(),
                    creds,
                    pebblix::test::current_home().paths(),
                    *platform::HttpClient::build(600s),
                    [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                    platform::system_sleeper(),
                    nowhere};
  auto db = store::StateStore::open(state_db_path(services.paths).value());
  EXPECT_TRUE(db);
  EXPECT_TRUE(ensure_main_thread(*db, services.clock));
  // Never destroyed, as the program's (a task may still hold it), and kept reachable.
  static auto& states = *new std::vector<AppState*>();
  states.push_back(new AppState({"relay", relay_url, "model", "key"}, std::move(services),
                                std::move(*db), turn::SavedSummary{}));
  return *states.back();
}

// The agent the program finds: its first run says it is working and hangs, its second ends.
void hang_then_finish(test::FakeAgent& fake) {
  ::setenv("DRIFTWING_TUI_BIN", test::FakeAgent::exe().c_str(), 1);
  fake.script(test::FakeAgent::Json::parse(
      R"([[{"out": "{\"type\":\"content\",\"content\":\"在做了\"}"}, {"hang": true}],
          [{"out": "{\"type\":\"content\",\"content\":\"好了\"}"},
           {"out": "{\"type\":\"done\"}"}]])"));
}

size_t stored_messages(AppState& state) {
  auto lock = state.store.lock();
  EXPECT_TRUE(lock.has_value());
  return (***lock).list_messages("main", 1000)->size();
}

// The program closing stops a running turn, agent or direct: neither the 600 s client nor a
// hanging agent keeps the close waiting.
TEST(TurnCommands, ClosingStopsARunningAgentOrARelayRequest) {
  test::FakeAgent fake{test::current_home().root() / "fake"};
  ::setenv("DRIFTWING_TUI_BIN", test::FakeAgent::exe().c_str(), 1);
  // The agent starts a helper in its group, says it is working, and hangs.
  fake.script(test::FakeAgent::Json::parse(
      R"([[{"spawn": {}}, {"out": "{\"type\":\"content\",\"content\":\"在做了\"}"},
           {"hang": true}]])"));
  test::FakeRelay relay;
  test::RelayReply stall = test::RelayReply::sse({test::sse_delta("<html>")});
  stall.steps.push_back(test::RelayStep::hold());
  relay.push(stall);
  AppState& state = turn_state(relay.url());

  for (bool agent_turn : {true, false}) {
    SCOPED_TRACE(agent_turn ? "agent" : "direct");
    test::RecordingEvents events;
    test::RecordingWindow window;
    Pending turn;
    size_t overruns = 0;
    {
      Dispatcher d(state, events, window, command_table(), 10s,
                   [&](std::vector<std::jthread> s) { overruns += s.size(); });
      if (agent_turn) {
        ASSERT_TRUE(d.invoke("ask_xiaomu", Json{{"prompt", "做个游戏"}}, turn.resolver()));
        ASSERT_TRUE(wait_until([&] { return fake.record(0)["grandchildren"].size() == 1; }));
      } else {
        ASSERT_TRUE(d.invoke("ask_pebblix", Json{{"prompt", "你好"}}, turn.resolver()));
        ASSERT_TRUE(relay.wait_for_holds(1));
      }
    } // the program closes: every task is asked to stop and joined
    EXPECT_EQ(overruns, 0u);
    ASSERT_EQ(turn.answer.wait_for(0s), std::future_status::ready);
    auto [ok, json] = turn.answer.get();
    EXPECT_FALSE(ok) << json;
    EXPECT_EQ(Json::parse(json), AppError::deepseek("CANCELLED: 用户取消").to_json());
  }

  auto run = fake.record(0);
  EXPECT_TRUE(wait_until([&] { return !process_running(run["pid"].get<pid_t>()); }));
  EXPECT_TRUE(wait_until([&] {
    return !process_running(run["grandchildren"][0]["pid"].get<pid_t>());
  })) << "the agent's helper goes with its group";
}

// A stuck work's mark goes with a turn that rewrote its page, and only with one that succeeded:
// a failed turn may have touched the page without mending it.
TEST_F(TurnMarks, ARewritingTurnClearsTheMarkAndAFailedOneKeepsIt) {
  namespace fs = std::filesystem;
  using Json = test::FakeAgent::Json;
  test::FakeAgent fake{test::current_home().root() / "fake"};
  ::setenv("DRIFTWING_TUI_BIN", test::FakeAgent::exe().c_str(), 1);
  const fs::path work = root / "spin";
  fs::create_directories(work);
  test::write_text(work / "index.html", "<html><body><h1>转圈圈</h1></body></html>");
  fs::last_write_time(work / "index.html", fs::file_time_type::clock::now() - 1h);
  const fs::path folder = fs::canonical(work);
  ASSERT_TRUE(state.stuck_works.mark(folder, std::chrono::system_clock::now() - 30min).has_value());

  const std::string page = "<html><body><h1>贪吃蛇游戏</h1><button>开始</button></body></html>";
  auto line = [](const Json& event) { return Json{{"out", event.dump()}}; };
  // Announced, then written, then answered, as a real agent's tool does it.
  const Json tool{{"tool",
                   {{"id", "w1"},
                    {"name", "write_file"},
                    {"input", {{"path", (folder / "index.html").string()}}}}},
                  {"does", Json::array({{{"write", "spin/index.html"}, {"text", page}}})}};
  const Json meta = line({{"type", "metadata"},
                          {"meta",
                           {{"input_tokens", 1},
                            {"output_tokens", 9},
                            {"status", "completed"},
                            {"session_id", "s1"}}}});
  fake.script(Json::array({
      Json::array({tool, Json{{"exit", 3}}}), // dies after writing
      Json::array({tool, line({{"type", "content"}, {"content", "做好了"}}), meta,
                   line({{"type", "done"}})}),
  }));
  auto marked = [&] { return state.stuck_works.marks().marks.size() == 1; };
  const Json ask{{"prompt", "把转圈圈改成贪吃蛇"}, {"currentProjectDir", folder.string()}};

  auto failed = test::call(d, "ask_xiaomu", ask);
  ASSERT_TRUE(failed.handled);
  EXPECT_FALSE(failed.ok) << failed.value.dump();
  EXPECT_TRUE(marked()) << "a failed turn keeps the mark";

  auto done = test::call(d, "ask_xiaomu", ask);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_FALSE(marked()) << "a turn that rewrote the page clears it";
}

// One turn at a time: while an agent turn runs, a second turn of either kind is refused at once
// and starts nothing. The stop ends the turn; a turn asked for right after it waits for the
// stopped one and then runs.
TEST(TurnCommands, ASecondTurnIsRefusedWhileOneRunsAndWaitsRightAfterAStop) {
  test::FakeAgent fake{test::current_home().root() / "fake"};
  hang_then_finish(fake);
  test::FakeRelay relay;
  AppState& state = turn_state(relay.url());
  // However long the stopped turn takes to end on a loaded machine, the next one waits for it.
  state.turns.set_wait_after_stop(std::chrono::minutes(4));
  test::RecordingEvents events;
  test::RecordingWindow window;
  Dispatcher d(state, events, window);

  Pending first;
  ASSERT_TRUE(d.invoke("ask_xiaomu", Json{{"prompt", "做个游戏"}}, first.resolver()));
  ASSERT_TRUE(wait_until([&] { return !fake.record(0).is_null(); }));
  const Json busy = AppError::deepseek(turn::kTurnBusyText).to_json();
  for (const char* second : {"ask_xiaomu", "ask_pebblix"}) {
    SCOPED_TRACE(second);
    auto r = test::call(d, second, Json{{"prompt", "再做一个"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, busy);
  }
  EXPECT_EQ(fake.runs_so_far(), 1u) << "one agent";
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(first.answer.wait_for(0s), std::future_status::timeout) << "the first still runs";

  auto cancelled = test::call(d, "cancel_xiaomu", Json::object());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, true);
  auto next = test::call(d, "ask_xiaomu", Json{{"prompt", "再做一个"}});
  EXPECT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(fake.runs_so_far(), 2u);
  EXPECT_FALSE(first.answer.get().first);
}

// The stop names the turn the page asked for, and reaches it wherever it is: a stop that comes
// before its ask is held for it (the ask then fails as cancelled, no agent starts, nothing is
// stored, for either kind of turn); a stop for another turn leaves a running one alone; the
// running turn's own id ends it; once it has ended, its id stops nothing, and the next runs.
TEST(TurnCommands, AStopReachesTheTurnItNames) {
  test::FakeAgent fake{test::current_home().root() / "fake"};
  hang_then_finish(fake);
  test::FakeRelay relay;
  AppState& state = turn_state(relay.url());
  state.turns.set_wait_after_stop(std::chrono::minutes(4));
  const size_t before = stored_messages(state);
  test::RecordingEvents events;
  test::RecordingWindow window;
  Dispatcher d(state, events, window);
  const Json cancelled = AppError::deepseek(turn::kCancelledText).to_json();

  for (const char* ask : {"ask_xiaomu", "ask_pebblix"}) {
    SCOPED_TRACE(ask);
    const std::string id = std::string("early-") + ask;
    auto stop = test::call(d, "cancel_xiaomu", Json{{"turnId", id}});
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.value, true) << "held for the turn";
    auto r = test::call(d, ask, Json{{"prompt", "做个游戏"}, {"turnId", id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, cancelled);
  }
  EXPECT_EQ(fake.runs_so_far(), 0u) << "no agent started";
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(stored_messages(state), before);

  Pending running;
  ASSERT_TRUE(d.invoke("ask_xiaomu", Json{{"prompt", "做个游戏"}, {"turnId", "running"}},
                       running.resolver()));
  ASSERT_TRUE(wait_until([&] { return !fake.record(0).is_null(); }));
  const pid_t agent = fake.record(0)["pid"].get<pid_t>();
  auto other = test::call(d, "cancel_xiaomu", Json{{"turnId", "another"}});
  ASSERT_TRUE(other.ok);
  EXPECT_TRUE(process_running(agent)) << "another turn's stop leaves the agent be";
  auto empty = test::call(d, "cancel_xiaomu", Json{{"turnId", ""}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, false) << "an empty id names no turn";
  EXPECT_TRUE(process_running(agent)) << "a stop for the empty id ended the agent";
  EXPECT_EQ(running.answer.wait_for(0s), std::future_status::timeout);
  auto own = test::call(d, "cancel_xiaomu", Json{{"turnId", "running"}});
  ASSERT_TRUE(own.ok);
  EXPECT_EQ(own.value, true);
  EXPECT_FALSE(running.answer.get().first);
  EXPECT_TRUE(wait_until([&] { return !process_running(agent); }));

  auto late = test::call(d, "cancel_xiaomu", Json{{"turnId", "running"}});
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(late.value, false) << "the turn has ended";
  auto next = test::call(d, "ask_xiaomu", Json{{"prompt", "再做一个"}, {"turnId", "next"}});
  EXPECT_TRUE(next.ok) << next.value.dump();
}

// The stop ends a direct turn: its request is aborted at once, cancel_xiaomu answers true, the
// turn fails as cancelled and nothing of it is stored.
TEST(TurnCommands, TheStopEndsADirectTurn) {
  test::FakeRelay relay;
  test::RelayReply silent = test::RelayReply::json(200, test::chat_reply("迟到的回答"));
  silent.hold_headers = true;
  relay.push(silent);
  AppState& state = turn_state(relay.url());
  const size_t before = stored_messages(state);
  test::RecordingEvents events;
  test::RecordingWindow window;
  Dispatcher d(state, events, window);

  Pending direct;
  ASSERT_TRUE(d.invoke("ask_pebblix", Json{{"prompt", "你好"}}, direct.resolver()));
  ASSERT_TRUE(relay.wait_for_holds(1));
  auto cancelled = test::call(d, "cancel_xiaomu", Json::object());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, true);
  auto [ok, json] = direct.answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Json::parse(json), AppError::deepseek("CANCELLED: 用户取消").to_json());
  EXPECT_EQ(stored_messages(state), before);
}

} // namespace
} // namespace pebblix::app
