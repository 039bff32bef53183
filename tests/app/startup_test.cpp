#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/one_instance.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string err;
};

// Runs the real program with the test's home, no display and the given extra environment.
Outcome run_program(std::map<std::string, std::string> env) {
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
  fs::path errfile = pebblix::test::current_home().root() / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {bin.data(), nullptr};
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0)
    return o;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.err = pebblix::test::read_text(errfile);
  return o;
}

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

// Another program holds the home and listens no more (it is ending, or hangs without its
// socket): after the bound the start ends without touching anything, and with no display the
// line on standard error is all there is.
TEST(Startup, ASecondStartOnAHeldHomeTouchesNothingAndEndsWith101) {
  const auto data = pebblix::test::current_home().home() / ".pebblix";
  auto held = pebblix::platform::take_instance_lock(data);
  ASSERT_EQ(held.state, pebblix::platform::InstanceLock::State::Held);
  auto o = run_program({});
  EXPECT_EQ(o.exit_code, 101) << o.err;
  EXPECT_EQ(o.err, "🚨 Pebblix 已经开着了, 但它没有回应: 这次启动结束\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{pebblix::platform::kInstanceLockName});
}

} // namespace
