// What the agent runner adds to the start of a round: from the spawn to the first dw_event it
// emits, against a bare posix_spawn of the same fake agent up to the first line read from its
// pipe. The two are run alternately; medians and the difference are printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/events.hpp"
#include "turn/dw_tui/runner.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int kRounds = 300;

struct FirstEvent final : pebblix::platform::EventSink {
  std::atomic<bool> seen{false};
  clock_type::time_point at;
  void emit(std::string_view event, const pebblix::Json&) override {
    if (event == "dw_event" && !seen.exchange(true))
      at = clock_type::now();
  }
};

double bare_spawn_ms() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {const_cast<char*>(FAKE_AGENT), nullptr};
  auto t0 = clock_type::now();
  pid_t pid;
  if (::posix_spawn(&pid, FAKE_AGENT, &fa, nullptr, argv, environ) != 0)
    std::exit(1);
  ::close(p[1]);
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') {
  }
  auto t1 = clock_type::now();
  while (::read(p[0], &c, 1) > 0) {
  }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double runner_ms(const fs::path& root) {
  FirstEvent sink;
  pebblix::turn::dw_tui::AgentInvocation inv;
  inv.exe_path = FAKE_AGENT;
  inv.cwd = root;
  inv.system_prompt = "system";
  inv.user_message = "hello";
  inv.model = "m";
  inv.events = &sink;
  auto t0 = clock_type::now();
  auto r = pebblix::turn::dw_tui::run_dw_tui(inv);
  if (!r || !sink.seen)
    std::exit(1);
  return std::chrono::duration<double, std::milli>(sink.at - t0).count();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

} // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir =
      fs::path(tmp && *tmp ? tmp : "/tmp") / ("pebblix-bench-runner-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  std::ofstream(dir / "script.json")
      << R"([[{"out":"{\"type\":\"content\",\"content\":\"hi\"}"},{"exit":0}]])";
  ::setenv("FAKE_AGENT_SCRIPT", (dir / "script.json").c_str(), 1);
  ::setenv("FAKE_AGENT_RECORDS", (dir / "runs").c_str(), 1);

  std::vector<double> bare, runner;
  for (int i = 0; i < kRounds; ++i) {
    bare.push_back(bare_spawn_ms());
    runner.push_back(runner_ms(dir / "root"));
    if (i % 50 == 49)
      fs::remove_all(dir / "runs");
  }
  fs::remove_all(dir);
  double b = percentile(bare, 0.5), r = percentile(runner, 0.5);
  std::printf("spawn -> first line, bare posix_spawn: median %.3f ms, p90 %.3f ms (%d runs)\n", b,
              percentile(bare, 0.9), kRounds);
  std::printf("spawn -> first dw_event, run_dw_tui:   median %.3f ms, p90 %.3f ms\n", r,
              percentile(runner, 0.9));
  std::printf("added by the runner: %.3f ms (median difference)\n", r - b);
  return 0;
}
