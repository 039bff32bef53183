#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/one_instance.hpp"
#include "support/come_forward.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using pebblix::test::names_in;
namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::chrono::milliseconds took{};
};

// The real program, started with the test's home, no display and the given extra environment;
// what it writes on standard error read as it comes.
class Started {
public:
  explicit Started(std::map<std::string, std::string> env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos)
        all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("DISPLAY");
    all.erase("WAYLAND_DISPLAY");
    for (auto& [k, v] : env)
      all[k] = v;
    std::vector<std::string> strings;
    for (auto& [k, v] : all)
      strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings)
      envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string bin = std::string(PEBBLIX_TEST_BINARY_DIR) + "/pebblix";
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {bin.data(), nullptr};
    began_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    log_ = std::make_unique<pebblix::test::ChildLog>(pebblix::platform::UniqueFd(err[0]));
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pebblix::test::ChildLog& log() { return *log_; }
  Outcome finish() {
    Outcome o;
    if (pid_ <= 0)
      return o;
    o.err = log_->all();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began_);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point began_;
  std::unique_ptr<pebblix::test::ChildLog> log_;
};

Outcome run_program(std::map<std::string, std::string> env) {
  return Started(std::move(env)).finish();
}

// The lines that name what a second start did.
std::string found_held(std::chrono::seconds bound) {
  return "→ Pebblix 已经开着了或正在启动: 请它把窗口带到前面 (最多等 " +
         std::to_string(bound.count()) + " s)\n";
}
const std::string kFoundHeld = found_held(
    std::chrono::duration_cast<std::chrono::seconds>(pebblix::platform::kFirstStartBound));
constexpr std::string_view kCameForward = "→ Pebblix 已经开着了: 窗口已带到前面, 这次启动结束\n";
constexpr std::string_view kWentOn = "→ 先开的 Pebblix 已经结束了: 这次启动接着开\n";
constexpr std::string_view kNoAnswer = "🚨 Pebblix 已经开着了, 但它没有回应: 这次启动结束\n";

TEST(Startup, WithoutADisplayReachesTheShellStepAndEndsWith101) {
  const std::string key = "relay-key-never-printed";
  auto o = run_program({{"PEBBLIX_RELAY_KEY", key},
                        {"RELAY_URL_OVERRIDE", "http://127.0.0.1:9/v1/chat/completions"}});
  EXPECT_EQ(o.exit_code, 101) << o.err;
  EXPECT_NE(o.err.find("→ Provider = relay, URL = http://127.0.0.1:9/v1/chat/completions, model = "
                       "deepseek/deepseek-v4-pro\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("启动 WebKitGTK shell 失败"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(key), std::string::npos);
  auto data = pebblix::test::current_home().home() / ".pebblix";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::exists(data / "state.db"));
}

TEST(Startup, AHomeThatIsAFileFailsAtTheDatabasePath) {
  fs::path file = pebblix::test::current_home().root() / "home-file";
  pebblix::test::write_text(file, "x");
  auto o = run_program({{"HOME", file.string()}});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_TRUE(o.err.starts_with("初始化数据库路径失败: 创建 ~/.pebblix/ 失败: ")) << o.err;
}

// A first that holds the home and is ending (its window has closed; it listens no more): the
// second start waits, and goes on as the first once the lock is let go.
TEST(Startup, ASecondStartGoesOnOnceTheFirstLetsTheLockGo) {
  const auto data = pebblix::test::current_home().data_dir();
  auto held = pebblix::platform::take_instance_lock(data);
  ASSERT_EQ(held.state, pebblix::platform::InstanceLock::State::Held);
  Started second({});
  ASSERT_TRUE(second.log().wait_for(kFoundHeld)) << second.log().so_far();
  EXPECT_EQ(names_in(data), std::vector<std::string>{pebblix::platform::kInstanceLockName})
      << "nothing touched while it waits";
  held = {};
  auto o = second.finish();
  EXPECT_EQ(o.exit_code, 101) << o.err;
  EXPECT_TRUE(o.err.starts_with(kFoundHeld + std::string(kWentOn))) << o.err;
  EXPECT_NE(o.err.find("启动 WebKitGTK shell 失败"), std::string::npos)
      << "it went on to the shell: " << o.err;
  EXPECT_TRUE(fs::exists(data / "state.db"));
}

// A first that is still starting: its socket comes up, and answers, only once the second start
// waits for it; the second brings its window forward and ends having touched nothing.
TEST(Startup, ASecondStartBringsForwardAFirstThatComesUpLater) {
  const auto data = pebblix::test::current_home().data_dir();
  auto held = pebblix::platform::take_instance_lock(data);
  ASSERT_EQ(held.state, pebblix::platform::InstanceLock::State::Held);
  Started second({});
  ASSERT_TRUE(second.log().wait_for(kFoundHeld)) << second.log().so_far();
  pebblix::test::Listening first(data, held, true);
  auto o = second.finish();
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, kFoundHeld + std::string(kCameForward));
  EXPECT_EQ(first.presented.load(), 1);
  EXPECT_EQ(names_in(data), (std::vector<std::string>{pebblix::platform::kInstanceLockName,
                                                      pebblix::platform::kInstanceSocketName}));
}

// A first that holds the home and never answers, listening or not: once the bound has passed the
// start ends without touching anything, and with no display the line on standard error is all
// there is. The bound is the test's own, set as a test sets it.
class FirstThatDoesNotAnswer : public ::testing::TestWithParam<bool> {};

TEST_P(FirstThatDoesNotAnswer, TheSecondStartEndsWith101AtTheBound) {
  const bool listens = GetParam();
  const auto data = pebblix::test::current_home().data_dir();
  auto held = pebblix::platform::take_instance_lock(data);
  ASSERT_EQ(held.state, pebblix::platform::InstanceLock::State::Held);
  std::unique_ptr<pebblix::test::Listening> hung;
  if (listens)
    hung = std::make_unique<pebblix::test::Listening>(data, held, false);
  constexpr std::chrono::milliseconds kBound{3000};
  auto o = run_program({{"PEBBLIX_FIRST_START_BOUND_MS", std::to_string(kBound.count())}});
  EXPECT_EQ(o.exit_code, 101) << o.err;
  EXPECT_EQ(o.err, found_held(std::chrono::duration_cast<std::chrono::seconds>(kBound)) +
                       std::string(kNoAnswer));
  EXPECT_GE(o.took, kBound) << "it waited for the first";
  std::vector<std::string> expected{pebblix::platform::kInstanceLockName};
  if (listens)
    expected.push_back(pebblix::platform::kInstanceSocketName);
  EXPECT_EQ(names_in(data), expected);
  if (hung) {
    EXPECT_EQ(hung->presented.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, FirstThatDoesNotAnswer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Listening" : "Silent"; });

} // namespace
