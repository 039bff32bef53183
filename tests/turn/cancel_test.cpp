#include "turn/dw_tui/agent_slot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "platform/process.hpp"

namespace pebblix::turn::dw_tui {
namespace {

using test::AgentCase;
using Project = platform::Locked<std::optional<works::CurrentProject>>;

struct CancelCase : AgentCase {
  std::atomic<bool> cancel{false};
  AgentSlot slot;
  Project project;

  CancelCase() {
    project.with([](auto& p) { p = works::CurrentProject{"/somewhere", "sess"}; });
  }
  bool cancel_now() { return cancel_agent(cancel, slot); }
  bool slot_empty() {
    return slot.with([](auto& s) { return !s.has_value(); });
  }
  bool has_project() {
    return project.with([](auto& p) { return p.has_value(); });
  }
  using Run = std::future<std::expected<AgentRunResult, RunError>>;
  // Starts the round on its own thread, as the turn's task does. A case that fails before it
  // ends the round ends it here, as the program's shutdown would.
  Run& start(AgentInvocation inv) {
    inv.pid_slot = &slot;
    inv.cancel_requested = &cancel;
    if (!inv.stop.stop_possible())
      inv.stop = shutdown.get_token();
    return runs.emplace_back(std::async(std::launch::async, [inv] { return run_dw_tui(inv); }));
  }
  ~CancelCase() {
    shutdown.request_stop();
    for (const auto& r : runs)
      if (r.valid())
        r.wait();
  }

  std::stop_source shutdown;
  std::deque<Run> runs;
};

platform::ChildStream start_sh(const std::string& script) {
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return std::move(*platform::ChildStream::start(o));
}

int dup_pidfd(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

TEST(Cancel, EmptySlotRaisesTheFlagOnly) {
  CancelCase c;
  EXPECT_FALSE(c.cancel_now());
  EXPECT_TRUE(c.cancel.load());
  EXPECT_TRUE(c.has_project());
}

TEST(Cancel, RunningAgentAndEveryDescendantEnd) {
  CancelCase c;
  c.fake.script(test::hanging_agent_script());
  auto& run = c.start(c.invocation());
  ASSERT_TRUE(test::wait_until([&] { return c.sink.of("dw_event").size() == 1; }));
  Json rec = c.fake.record(0);
  ASSERT_EQ(rec["grandchildren"].size(), 3u);

  EXPECT_TRUE(c.cancel_now());
  EXPECT_TRUE(c.slot_empty());
  EXPECT_TRUE(c.has_project()) << "a stop forgot the conversation";
  // The orphan is the one a walk from the agent would miss: it came back to the guard.
  for (pid_t pid : test::agent_pids(rec))
    EXPECT_TRUE(test::reaped_soon(pid)) << pid;
  auto r = run.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "driftwing-tui 退出码 None");
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(c.cancel_now()) << "a second cancel finds the slot empty";
}

TEST(Cancel, AGuardThatDoesNotAnswerIsKilledFromOutside) {
  // Stopped, the guard cannot end the tree; after its grace the cancel kills everything below
  // it from here, the agent's helpers in its group and outside it.
  CancelCase c;
  c.fake.script(Json::array({Json::array({
      {{"spawn", Json::object()}},
      {{"spawn", {{"setsid", true}}}},
      {{"out", R"({"type":"content","content":"working"})"}},
      {{"hang", true}},
  })}));
  auto& run = c.start(c.invocation());
  ASSERT_TRUE(test::wait_until([&] { return c.sink.of("dw_event").size() == 1; }));
  Json rec = c.fake.record(0);
  const pid_t guard = rec["ppid"].get<pid_t>();
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  EXPECT_TRUE(c.cancel_now());
  for (pid_t pid : test::agent_pids(rec))
    EXPECT_TRUE(test::gone_soon(pid)) << pid;
  ASSERT_TRUE(run.get().has_value());
}

TEST(Cancel, ExitedAgentIsNotKilledButTakenFromTheSlot) {
  CancelCase c;
  auto child = start_sh("exit 0");
  child.pump({}, {});
  c.slot.with([&](auto& s) { s.emplace(child.pid(), dup_pidfd(child.pidfd())); });
  EXPECT_FALSE(c.cancel_now());
  EXPECT_TRUE(c.slot_empty());
  EXPECT_TRUE(c.has_project());
  EXPECT_EQ(child.reap().code, 0);
}

TEST(Cancel, AStalePidfdNeverReachesTheProcessNowHoldingThePid) {
  // The slot names an ended child by its pidfd; its pid number is that of a live sleeper.
  CancelCase c;
  auto ended = start_sh("exit 0");
  ended.pump({}, {});
  auto sleeper = start_sh("exec sleep 300");
  c.slot.with([&](auto& s) { s.emplace(sleeper.pid(), dup_pidfd(ended.pidfd())); });
  EXPECT_FALSE(c.cancel_now());
  EXPECT_TRUE(test::process_running(sleeper.pid()));
  ended.reap();
}

TEST(Cancel, CancelBetweenTheTurnsCheckAndTheStartKillsAtOnce) {
  CancelCase c;
  c.fake.script(Json::array({Json::array({{{"spawn", Json::object()}}, {{"hang", true}}})}));
  EXPECT_FALSE(c.cancel_now()); // nothing running yet
  auto r = c.start(c.invocation()).get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "driftwing-tui 退出码 None");
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(c.slot_empty());
  // Killed before it could even record itself, or right after: either way it is gone.
  if (Json rec = c.fake.record(0); rec.contains("pid")) {
    EXPECT_TRUE(test::reaped_soon(rec["pid"].get<pid_t>()));
  }
}

TEST(Cancel, TaskStopDuringAHangingAgentEndsItsWholeTree) {
  CancelCase c;
  c.fake.script(test::hanging_agent_script());
  std::stop_source stop;
  auto inv = c.invocation();
  inv.stop = stop.get_token();
  auto& run = c.start(inv);
  ASSERT_TRUE(test::wait_until([&] { return c.sink.of("dw_event").size() == 1; }));
  stop.request_stop();
  auto r = run.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(c.slot_empty());
  Json rec = c.fake.record(0);
  ASSERT_EQ(rec["grandchildren"].size(), 3u);
  for (pid_t pid : test::agent_pids(rec))
    EXPECT_TRUE(test::reaped_soon(pid)) << pid;
}

} // namespace
} // namespace pebblix::turn::dw_tui
