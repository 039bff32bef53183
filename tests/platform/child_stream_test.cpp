#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace pebblix::platform {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0)
      return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ChildStream, LinesArriveInOrderAndTakingCanStopWithoutBlockingTheChild) {
  // CRLF and a last line without "\n" are lines too; after the reader says no more, a flood
  // larger than any pipe buffer is still drained so the child can finish.
  auto c = ChildStream::start(
      sh("printf 'a\\r\\nb\\n\\nstop\\n'; head -c 1048576 /dev/zero; echo e1 >&2; printf 'e2'>&2; "
         "exit 4"));
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> lines, errs;
  PipeReader out{.on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return l != "stop";
  }};
  PipeReader err{.on_line = [&](std::string_view l) {
    errs.emplace_back(l);
    return true;
  }};
  StreamEnd end = c->pump(out, err);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "stop"}));
  EXPECT_EQ(errs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(end.status.code, 4);
  EXPECT_FALSE(end.timed_out || end.stopped);
  EXPECT_EQ(c->reap().code, 4);
}

// A line past the reader's bound is dropped whole, however the reads cut it, and the lines
// around it come through; "\r" counts, the line feed does not; a last line without one too.
TEST(ChildStream, LinesPastTheBoundAreDroppedWhole) {
  auto c = ChildStream::start(sh("printf 'a\\n0123456789\\n01234567890\\nb\\n012345678\\r\\n'; "
                                 "printf 012345; sleep 0.1; printf '67890\\nc\\n0123456789x'"));
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> lines;
  PipeReader out{.on_line =
                     [&](std::string_view l) {
                       lines.emplace_back(l);
                       return true;
                     },
                 .max_line = 10};
  c->pump(out, PipeReader{});
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "0123456789", "b", "012345678", "c"}));
  EXPECT_EQ(c->reap().code, 0);
}

TEST(ChildStream, ExitIsSeenBeforeTheChildIsReaped) {
  auto c = ChildStream::start(sh("kill -9 $$"));
  ASSERT_TRUE(c.has_value());
  StreamEnd end = c->pump({}, {});
  EXPECT_EQ(end.status.signal, SIGKILL);
  EXPECT_FALSE(end.status.code);
  // Still a zombie of ours: the pid cannot have gone to anyone else.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, c->pid());
  EXPECT_EQ(c->reap().signal, SIGKILL);
}

TEST(ChildStream, AStragglerHoldingStdoutEndsTheReadAfterTheGrace) {
  // One straggler stays in the group, one left it with setsid; both keep stdout open.
  auto dir = pebblix::test::current_home().root();
  auto c = ChildStream::start(sh("sleep 300 & echo $! > " + (dir / "in_group").string() +
                                 "; setsid sleep 300 & echo $! > " + (dir / "left").string() +
                                 "; echo parent done"));
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> lines;
  PipeReader out{.on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }};
  auto t0 = std::chrono::steady_clock::now();
  StreamEnd end = c->pump(out, {}, {.drain_grace = 300ms});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(end.status.code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"parent done"}));
  EXPECT_GE(took, 300ms);
  c->reap();
  pid_t in_group = read_pid(dir / "in_group");
  pid_t left = read_pid(dir / "left");
  ASSERT_GT(in_group, 0);
  ASSERT_GT(left, 0);
  for (int i = 0; i < 100 && test::process_running(in_group); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::process_running(in_group)) << "the rest of the group is killed";
  EXPECT_TRUE(test::process_running(left)) << "outside the group: not the stream's to kill";
  ::kill(left, SIGKILL);
}

TEST(ChildStream, StopKillsTheGroup) {
  auto dir = pebblix::test::current_home().root();
  auto c = ChildStream::start(
      sh("sleep 300 & echo $! > " + (dir / "grandchild").string() + "; echo up; wait"));
  ASSERT_TRUE(c.has_value());
  std::stop_source stop;
  PipeReader out{.on_line = [&](std::string_view l) {
    if (l == "up")
      stop.request_stop(); // from inside the loop
    return true;
  }};
  StreamEnd end = c->pump(out, {}, {.stop = stop.get_token()});
  EXPECT_TRUE(end.stopped);
  EXPECT_EQ(end.status.signal, SIGKILL);
  c->reap();
  pid_t gc = read_pid(dir / "grandchild");
  ASSERT_GT(gc, 0);
  for (int i = 0; i < 100 && test::process_running(gc); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::process_running(gc));
}

TEST(ChildStream, StopFromAnotherThreadWakesTheRead) {
  auto c = ChildStream::start(sh("exec sleep 300"));
  ASSERT_TRUE(c.has_value());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  StreamEnd end = c->pump({}, {}, {.stop = stop.get_token()});
  EXPECT_TRUE(end.stopped);
  EXPECT_EQ(end.status.signal, SIGKILL);
}

TEST(ChildStream, ReleasedUnreapedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto c = ChildStream::start(sh("exec sleep 300"));
    ASSERT_TRUE(c.has_value());
    pid = c->pid();
  }
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildStream, AChildWithASigtermGraceIsAskedFirstAndKilledOnlyWhenItDoesNotEnd) {
  // One that answers SIGTERM ends its own way, and its group only after it; one that ignores it
  // gets the group's SIGKILL once the grace has passed. A release before the reap asks too.
  struct Case {
    const char* what;
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"answers", "trap 'echo bye; exit 5' TERM; echo up; while :; do sleep 0.01; done", 5, {}},
      {"ignores", "trap '' TERM; echo up; while :; do sleep 0.01; done", {}, SIGKILL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SpawnOptions o = sh(k.script);
    o.sigterm_grace = 300ms;
    auto c = ChildStream::start(o);
    ASSERT_TRUE(c.has_value());
    std::stop_source stop;
    std::vector<std::string> lines;
    PipeReader out{.on_line = [&](std::string_view l) {
      lines.emplace_back(l);
      if (l == "up")
        stop.request_stop();
      return true;
    }};
    StreamEnd end = c->pump(out, {}, {.stop = stop.get_token()});
    EXPECT_TRUE(end.stopped);
    EXPECT_EQ(end.status.code, k.code);
    EXPECT_EQ(end.status.signal, k.signal);
    EXPECT_EQ(lines.back(), k.code ? "bye" : "up");
    c->reap();
  }
  pid_t pid;
  {
    SpawnOptions o = sh("exec sleep 300");
    o.sigterm_grace = 300ms;
    auto c = ChildStream::start(o);
    ASSERT_TRUE(c.has_value());
    pid = c->pid();
  }
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

} // namespace
} // namespace pebblix::platform
