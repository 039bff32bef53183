// The turn commands through the dispatcher: the program closing stops a running turn.
#include <gtest/gtest.h>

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

TEST(TurnCommands, ClosingStopsARunningAgentAndARelayRequest) {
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

  platform::MemoryCredentialStore creds;
  static EventRelay nowhere;
  Services services{platform::system_clock(),
                    creds,
                    pebblix::test::current_home().paths(),
                    *platform::HttpClient::build(600s),
                    [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                    platform::system_sleeper(),
                    nowhere};
  auto db = store::StateStore::open(state_db_path(services.paths).value());
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensure_main_thread(*db, services.clock));
  AppState state({"relay", relay.url(), "model", "key"}, std::move(services), std::move(*db),
                 turn::SavedSummary{});

  test::RecordingEvents events;
  test::RecordingWindow window;
  Pending agent, direct;
  size_t overruns = 0;
  {
    Dispatcher d(state, events, window, command_table(), 10s,
                 [&](std::vector<std::jthread> s) { overruns += s.size(); });
    ASSERT_TRUE(d.invoke("ask_xiaomu", Json{{"prompt", "做个游戏"}}, agent.resolver()));
    ASSERT_TRUE(d.invoke("ask_pebblix", Json{{"prompt", "你好"}}, direct.resolver()));
    ASSERT_TRUE(wait_until([&] { return fake.record(0)["grandchildren"].size() == 1; }));
    ASSERT_TRUE(relay.wait_for_holds(1));
  } // the program closes: every task is asked to stop and joined

  // Neither the 600 s client nor a hanging agent kept the close waiting.
  EXPECT_EQ(overruns, 0u);
  ASSERT_EQ(agent.answer.wait_for(0s), std::future_status::ready);
  auto [agent_ok, agent_json] = agent.answer.get();
  EXPECT_FALSE(agent_ok) << agent_json;
  ASSERT_EQ(direct.answer.wait_for(0s), std::future_status::ready);
  auto [direct_ok, direct_json] = direct.answer.get();
  EXPECT_FALSE(direct_ok) << direct_json;
  EXPECT_NE(direct_json.find("流读取失败"), std::string::npos) << direct_json;

  auto run = fake.record(0);
  EXPECT_TRUE(wait_until([&] { return !process_running(run["pid"].get<pid_t>()); }));
  EXPECT_TRUE(wait_until([&] {
    return !process_running(run["grandchildren"][0]["pid"].get<pid_t>());
  })) << "the agent's helper goes with its group";
}

} // namespace
} // namespace pebblix::app
