// The agent's guard on its own: the signals that end it, the death of the program that started
// it, and a start after that program is gone.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "platform/process.hpp"

namespace pebblix::turn::dw_tui {
namespace {

using test::FakeAgent;

std::filesystem::path guard() {
  auto g = find_agent_guard();
  EXPECT_TRUE(g) << "the test's build links the guard beside it";
  return g.value_or("/nonexistent");
}

// Waits for run n to have started all three helpers.
Json started_run(const FakeAgent& fake, size_t n) {
  Json rec;
  EXPECT_TRUE(test::wait_until([&] {
    rec = fake.record(n);
    return rec.is_object() && rec.contains("grandchildren") && rec["grandchildren"].size() == 3;
  }));
  return rec;
}

TEST(AgentGuard, EachEndingSignalEndsTheWholeTreeAndPassesOnTheAgentsEnd) {
  test::AgentCase c;
  c.fake.script(test::hanging_agent_script());
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (size_t i = 0; i < std::size(signals); ++i) {
    SCOPED_TRACE(::strsignal(signals[i]));
    platform::SpawnOptions o;
    o.program = guard();
    o.args = {std::to_string(::getpid()), FakeAgent::exe().string()};
    o.sigterm_grace = std::chrono::seconds(1); // should the case fail, the release asks too
    auto g = platform::ChildStream::start(o);
    ASSERT_TRUE(g.has_value());
    Json rec = started_run(c.fake, i);
    ASSERT_EQ(rec["ppid"], g->pid());
    ASSERT_EQ(::kill(g->pid(), signals[i]), 0);
    platform::StreamEnd end = g->pump({}, {});
    // The agent was killed, so the guard ends killed as well.
    EXPECT_EQ(end.status.signal, SIGKILL);
    for (pid_t pid : test::agent_pids(rec))
      EXPECT_TRUE(test::reaped_soon(pid)) << pid;
    g->reap();
  }
}

TEST(AgentGuard, TheProgramsDeathEndsTheWholeTree) {
  // A shell stands for the program: killed outright, it can do nothing, yet the tree ends.
  test::AgentCase c;
  c.fake.script(test::hanging_agent_script());
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "\"$0\" $$ \"$1\" & wait", guard().string(), FakeAgent::exe().string()};
  auto sh = platform::ChildStream::start(o);
  ASSERT_TRUE(sh.has_value());
  Json rec = started_run(c.fake, 0);
  ASSERT_EQ(::kill(sh->pid(), SIGKILL), 0);
  sh->pump({}, {});
  for (pid_t pid : test::agent_pids(rec))
    EXPECT_TRUE(test::reaped_soon(pid)) << pid;
  sh->reap();
}

TEST(AgentGuard, AGuardWhoseProgramIsGoneStartsNothing) {
  test::AgentCase c;
  c.fake.script(Json::array({Json::array({{{"exit", 0}}})}));
  platform::SpawnOptions o;
  o.program = guard();
  // Not our pid: the program that would have started it is gone, and the guard is someone's.
  o.args = {std::to_string(::getpid() + 1), FakeAgent::exe().string()};
  auto r = platform::run_captured(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 127);
  EXPECT_EQ(c.fake.runs_so_far(), 0u);
}

} // namespace
} // namespace pebblix::turn::dw_tui
