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
  const auto paths = test::current_home().paths();
  ASSERT_TRUE(
      works::mark_stuck_work(folder, std::chrono::system_clock::now() - 30min, paths).has_value());

  const std::string page = "<html><body><h1>贪吃蛇游戏</h1><button>开始</button></body></html>";
  auto line = [](const Json& event) { return Json{{"out", event.dump()}}; };
  const Json write{{"write", "spin/index.html"}, {"text", page}};
  const Json tool = line({{"type", "tool_use"}, {"name", "write_file"},
                          {"input", {{"path", (folder / "index.html").string()}}}});
  const Json meta = line({{"type", "metadata"},
                          {"meta", {{"input_tokens", 1}, {"output_tokens", 9},
                                    {"status", "completed"}, {"session_id", "s1"}}}});
  fake.script(Json::array({
      Json::array({write, tool, Json{{"exit", 3}}}), // dies after writing
      Json::array({write, tool, line({{"type", "content"}, {"content", "做好了"}}), meta,
                   line({{"type", "done"}})}),
  }));
  auto marked = [&] { return works::load_stuck_works(paths).size() == 1; };
  const Json ask{{"prompt", "把转圈圈改成贪吃蛇"}, {"currentProjectDir", folder.string()}};

  auto failed = test::call(d, "ask_xiaomu", ask);
  ASSERT_TRUE(failed.handled);
  EXPECT_FALSE(failed.ok) << failed.value.dump();
  EXPECT_TRUE(marked()) << "a failed turn keeps the mark";

  auto done = test::call(d, "ask_xiaomu", ask);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_FALSE(marked()) << "a turn that rewrote the page clears it";
}

} // namespace
} // namespace pebblix::app
