// cancel_xiaomu through the dispatcher, on a real child.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "platform/process.hpp"

namespace pebblix::app {
namespace {
using pebblix::test::call;

TEST(CancelCommand, AnswersWhetherALiveAgentWasKilled) {
  AppState& state = pebblix::test::make_state();
  pebblix::test::RecordingEvents events;
  pebblix::test::RecordingWindow window;
  Dispatcher d{state, events, window};
  state.current_project.with([](auto& cp) { cp = works::CurrentProject{"/p", "s"}; });

  auto r = call(d, "cancel_xiaomu", Json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, false);
  EXPECT_TRUE(state.cancel_requested.load());
  EXPECT_TRUE(state.current_project.with([](auto& cp) { return cp.has_value(); }));

  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec sleep 300"};
  auto child = platform::ChildStream::start(o);
  ASSERT_TRUE(child.has_value());
  state.agent_pid.with(
      [&](auto& slot) { slot.emplace(child->pid(), ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0)); });
  r = call(d, "cancel_xiaomu", Json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, true);
  // The slot holds the agent's guard, which is asked to end with SIGTERM.
  EXPECT_EQ(child->pump({}, {}).status.signal, SIGTERM);
  // The conversation about the work goes on after the stop.
  EXPECT_EQ(state.current_project.with([](auto& cp) { return cp ? cp->session_id : std::nullopt; }),
            "s");
  EXPECT_TRUE(state.agent_pid.with([](auto& slot) { return !slot.has_value(); }));
}

} // namespace
} // namespace pebblix::app
