/*
 * Runs real child programs through run_captured and spawn and checks both sides: what the child
 * receives (arguments, environment, descriptors, process group) and what the caller gets back.
 * Each test fills a SpawnOptions, usually with a small shell script whose output reports what the
 * child saw. run_captured does the reading and waiting itself, while with spawn the test must
 * read, wait or detach the child.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace pebblix::platform {
namespace {

TEST(Process, ArgumentsArriveWholeAndOutputsAreSeparate) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // With `sh -c` the word after the script becomes $0, so "sh" is not printed and "$@" starts at
  // "a b". printf repeats its format for each argument, which makes the empty last one visible as
  // "[]".
  o.args = {"-c", "printf '[%s]' \"$@\"; echo err >&2; exit 3", "sh", "a b", "'q\"", "-x", ""};
  auto r = run_captured(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "[a b]['q\"][-x][]");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, CwdEnvAndPathLookup) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "pwd; echo \"$ONLY\"; echo \"${HOME-unset}\""};
  o.cwd = pebblix::test::current_home().root();
  // The list is the child's whole environment, not an addition to the parent's: HOME is not in it,
  // so the script prints "unset".
  o.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto r = run_captured(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, o.cwd->string() + "\n1\nunset\n");
}

TEST(Process, StartFailuresAreErrors) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  auto r = run_captured(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  o.program = "/bin/echo";
  // The explicit length 3 keeps the NUL inside the string. An exec argument ends at its first NUL,
  // so this one could only arrive cut to "a"; the run has to fail instead.
  o.args = {std::string("a\0b", 3)};
  ASSERT_FALSE(run_captured(o).has_value());
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  // The grandchild keeps the pipes open; killing only the child would leave the run hanging.
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "sleep 300 & echo started; wait"};
  auto r = run_captured(o, std::chrono::milliseconds(300));
  // Running out of time is a result, not a start failure: the value is there, with the output read
  // before the kill.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  int fd = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC, as another library might leave it
  // dup2 leaves close-on-exec off on the copy, so 50 would survive exec unless the spawning code
  // deals with it. A fixed number lets the script look for it by name.
  ASSERT_GE(::dup2(fd, 50), 0);
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "[ -e /proc/$$/fd/50 ] && echo leaked || echo clean"};
  auto r = run_captured(o);
  ::close(50);
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "clean\n");
}

TEST(Process, APassedDescriptorIsTheChildsThird) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo through >&3; exec ls /proc/self/fd"};
  o.pass_fd = p[1];
  auto r = run_captured(o);
  ::close(p[1]);
  ASSERT_TRUE(r.has_value());
  // ls's own listing descriptor shows too: the one past 3.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n4\n") << "the passed one and the standard three, nothing else";
  char buf[16] = {};
  // "through" and its newline are 8 bytes, and the zeroed buffer ends the string. The parent's
  // write end is closed by now, so a child that wrote nothing would give 0 here, not a hang.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "through\n");
  ::close(p[0]);
}

TEST(Process, SpawnGivesAPidfdAndOwnGroup) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "ps -o pgid= -p $$"};
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_GE(c->pidfd(), 0);
  std::string out;
  char buf[256];
  ssize_t n;
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  while ((n = ::read(c->stdout_fd(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  auto st = c->wait();
  EXPECT_EQ(st.code, 0);
  // A group id equal to the child's pid means the child leads its own group. stoi skips the
  // padding ps may put before the number.
  EXPECT_EQ(std::stoi(out), c->pid());
}

// The main loop reaps a child let go, so no zombie stays: one that ended before it was let go,
// and one that ends later.
TEST(Process, ADetachedChildIsReapedByTheMainLoop) {
  for (const char* script : {"exit 0", "sleep 0.3"}) {
    SCOPED_TRACE(script);
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.capture_stdout = o.capture_stderr = false;
    auto c = spawn(o);
    ASSERT_TRUE(c.has_value());
    pid_t pid = c->pid();
    if (std::string_view(script) == "exit 0") {
      siginfo_t info{};
      // WNOWAIT waits for the exit but leaves the zombie in place, so detach meets a child that
      // has ended and is not yet reaped.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    c->detach();
    EXPECT_EQ(c->pid(), -1);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      // Signal 0 still succeeds on a zombie, so only ESRCH shows that the child was reaped.
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone && !g_main_context_iteration(nullptr, FALSE))
        ::usleep(5000);
    }
    EXPECT_TRUE(gone) << "still a process (or zombie) " << pid;
  }
}

} // namespace
} // namespace pebblix::platform
