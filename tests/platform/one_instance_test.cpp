// One program per home: the lock in the data folder and the request that brings the first
// window forward, on real files, processes and sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gio/gio.h>

#include "platform/one_instance.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;
using State = platform::InstanceLock::State;
constexpr auto Came = platform::ComeForward::Came;

fs::path data_dir() {
  return current_home().root() / "home" / ".pebblix";
}

// A child process that takes the lock, says so on a pipe, and waits to be killed.
pid_t child_holding_lock(const fs::path& dir) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto lock = platform::take_instance_lock(dir);
    char c = lock.state == State::Held ? 'y' : 'n';
    (void)::write(p[1], &c, 1);
    for (;;)
      ::pause();
  }
  ::close(p[1]);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  EXPECT_EQ(c, 'y');
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(InstanceLock, OneHolderAtATimeAndADeadHoldersLockNeverKeepsANewStartOut) {
  const fs::path dir = data_dir();
  {
    auto first = platform::take_instance_lock(dir);
    ASSERT_EQ(first.state, State::Held) << first.reason;
    EXPECT_TRUE(fs::is_regular_file(dir / platform::kInstanceLockName));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << "the data folder's own mode";
    EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy);
    // Released with its descriptor.
  }
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Held);

  // Another process's lock, then that process killed: the lock went with it.
  pid_t holder = child_holding_lock(dir);
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy);
  kill_and_reap(holder);
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Held);
}

TEST(InstanceLock, NoChildInheritsTheLock) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  // A child the program starts (a web process, the agent) that lives on after it.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The pipe's end closes in the child at its exec.
  ::close(started[1]);
  char c;
  EXPECT_EQ(::read(started[0], &c, 1), 0);
  ::close(started[0]);
  lock = {};
  auto again = platform::take_instance_lock(dir);
  EXPECT_EQ(again.state, State::Held) << "the sleeping child holds nothing";
  kill_and_reap(child);
}

TEST(InstanceLock, WhereNoLockCanBeMadeTheStartGoesOnWithoutBlocking) {
  struct Row {
    const char* name;
    std::function<fs::path()> plant; // the data folder
  };
  const fs::path root = current_home().root() / "rows";
  fs::create_directories(root);
  const std::vector<Row> rows = {
      {"a data folder that cannot be made",
       [&] {
         std::ofstream(root / "file") << "x";
         return root / "file" / ".pebblix";
       }},
      {"a folder at the lock's name",
       [&] {
         fs::create_directories(root / "d" / platform::kInstanceLockName);
         return root / "d";
       }},
      {"a FIFO at the lock's name",
       [&] {
         fs::create_directories(root / "f");
         EXPECT_EQ(::mkfifo((root / "f" / platform::kInstanceLockName).c_str(), 0600), 0);
         return root / "f";
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto lock = platform::take_instance_lock(r.plant());
    EXPECT_EQ(lock.state, State::Unavailable);
    EXPECT_FALSE(lock.reason.empty());
    EXPECT_FALSE(lock.fd);
  }
}

// A listener on a main context of its own, turned by a thread of its own while `turning`.
struct Listening {
  GMainContext* context = g_main_context_new();
  std::unique_ptr<platform::ComeForwardListener> listener;
  std::atomic<int> presented{0};
  std::atomic<bool> stop{false};
  std::jthread loop;

  explicit Listening(const fs::path& dir, bool turning) {
    g_main_context_push_thread_default(context);
    std::string why;
    listener = platform::ComeForwardListener::listen(
        dir, [this] { ++presented; }, why);
    g_main_context_pop_thread_default(context);
    EXPECT_TRUE(listener) << why;
    if (turning)
      loop = std::jthread([this] {
        while (!stop)
          g_main_context_iteration(context, TRUE);
      });
  }
  ~Listening() {
    stop = true;
    g_main_context_wakeup(context);
    if (loop.joinable())
      loop.join();
    g_main_context_push_thread_default(context);
    listener.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

TEST(ComeForward, TheFirstInstanceAnswersEachRequestByComingForward) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  {
    Listening first(dir, true);
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
    EXPECT_EQ(first.presented.load(), 2);
  }
  EXPECT_FALSE(fs::exists(dir / platform::kInstanceSocketName)) << "gone with the listener";
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)),
            platform::ComeForward::NoListener)
      << "answered at once";
}

// A first instance whose window has closed listens no more, and lets the lock go as it ends.
TEST(ComeForward, ASecondStartTakesTheLockOfAFirstThatIsEnding) {
  const fs::path dir = data_dir();
  pid_t ending = child_holding_lock(dir);
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)),
            platform::ComeForward::NoListener);
  std::jthread end([ending] { kill_and_reap(ending); });
  auto lock = platform::wait_for_instance_lock(dir, std::chrono::seconds(60));
  EXPECT_EQ(lock.state, State::Held);
  // A first that stays: the wait ends at its bound.
  auto busy = platform::wait_for_instance_lock(dir, std::chrono::milliseconds(200));
  EXPECT_EQ(busy.state, State::Busy);
}

TEST(ComeForward, AHungFirstInstanceIsNoAnswerOnceTheBoundHasPassed) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  // A dead instance's socket is replaced.
  fs::create_directories(dir);
  std::ofstream(dir / platform::kInstanceSocketName) << "stale";
  Listening hung(dir, false);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::milliseconds(300)),
            platform::ComeForward::NoAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(hung.presented.load(), 0);
}

} // namespace
} // namespace pebblix::test
