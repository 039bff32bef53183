// What the agent runner adds to the start of a round: from the spawn to the first dw_event it
// emits, against a bare posix_spawn of the same fake agent up to the first line read from its
// pipe. The two are run alternately; medians and the difference are printed.
// Then what the whole ask_xiaomu turn adds before its spawn, with a 200 KB memory.md and 20 works
// in the home: the ask up to its first dw_event against the runner's spawn up to its own.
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

#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/folders.hpp"
#include "platform/sleeper.hpp"
#include "platform/time.hpp"
#include "store/state_store.hpp"
#include "turn/agent_turn.hpp"
#include "turn/dw_tui/runner.hpp"

// Takes latency samples in milliseconds on the steady clock and reports differences of medians. In
// the first part main alternates a hand-made spawn with a run through the agent runner; in the
// second it alternates a whole ask turn with the runner again. FirstEvent supplies the end time
// wherever events are emitted, while the bare spawn takes its own. Both parts share one script
// file, named in the environment before the first spawn and rewritten between the parts, so the
// second part must not start until the first has finished.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int kRounds = 300;

// The exchange lets one dw_event alone write the time, even if several arrive at once. The time is
// stored after the flag is raised, so callers read it once the run has returned.
struct FirstEvent final : pebblix::platform::EventSink {
  std::atomic<bool> seen{false};
  clock_type::time_point at;
  void emit(std::string_view event, const pebblix::Json&) override {
    if (event == "dw_event" && !seen.exchange(true))
      at = clock_type::now();
  }
};

// Both pipe ends are close-on-exec, and the dup2 onto descriptor 1 yields a copy without that
// flag, so the child's stdout is its one write end. The parent has to close its own write end as
// well, or the reads would never reach end of file.
double bare_spawn_ms() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {const_cast<char*>(FAKE_AGENT), nullptr};
  // Taken after the pipe and file actions are ready, so their setup stays out of the sample.
  auto t0 = clock_type::now();
  pid_t pid;
  if (::posix_spawn(&pid, FAKE_AGENT, &fa, nullptr, argv, environ) != 0)
    std::exit(1);
  ::close(p[1]);
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') {
  }
  auto t1 = clock_type::now();
  // Drains the rest after the clock has stopped, so the child can finish writing before it is
  // waited for.
  while (::read(p[0], &c, 1) > 0) {
  }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// A new sink for each call starts with its flag down. The sample ends at the event's own time, so
// whatever the runner does after that event is not counted.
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

// The child's home as a long use leaves it: a 200 KB memory.md and 20 works with reviews.
void fill_home(const fs::path& home) {
  fs::create_directories(home / ".pebblix");
  std::ofstream memory(home / ".pebblix" / "memory.md", std::ios::binary);
  memory << "# 小木的记忆\n\n";
  for (int i = 0; memory.tellp() < 200 * 1024; ++i)
    memory << "- [2025-03-01 09:30] 孩子喜欢第 " << i << " 种恐龙, 最爱绿色和会喷火的那种"
           << (i % 40 == 0 ? " [PIN]" : "") << "\n";
  for (int i = 0; i < 20; ++i) {
    // The digit repeats every ten works but the suffix keeps names distinct: 13 gives
    // 20250303_work13.
    fs::path work =
        home / "Pebblix" / ("2025030" + std::to_string(i % 10) + "_work" + std::to_string(i));
    fs::create_directories(work);
    std::ofstream(work / "index.html") << "<!doctype html><title>作品 " << i
                                       << "</title><body><h1>恐龙乐园</h1><button>开始</button>";
    std::ofstream(work / ".title") << "恐龙乐园 " << i;
    std::ofstream(work / "review.md") << "<!-- review:start -->\n做了一个恐龙游戏\n";
  }
}

// One object serves all the asks, so the store, slot and current project carry over from turn to
// turn. Members initialize in declaration order, which is why creds stands before services.
struct AskBench {
  FirstEvent sink;
  pebblix::platform::MemoryCredentialStore creds;
  // The benchmark runs in a throw-away HOME, so the folders under it are the ones to use.
  pebblix::memory::Services services{creds, pebblix::platform::system_clock(),
                                     pebblix::platform::home_paths()};
  std::atomic<bool> cancel{false};
  pebblix::platform::Locked<std::optional<pebblix::works::CurrentProject>> current;
  pebblix::turn::dw_tui::AgentSlot slot;
  std::atomic<uint32_t> silent{0};
  pebblix::platform::Guarded<pebblix::store::StateStore> store;

  explicit AskBench(pebblix::store::StateStore s) : store(std::move(s)) {}

  double ask_ms() {
    // The sink outlives the turn; with the flag still up, the time of an earlier turn would be
    // kept.
    sink.seen = false;
    pebblix::turn::AgentTurn t{sink,  services, pebblix::platform::system_sleeper(),
                               "key", cancel,   current,
                               slot,  silent,   store};
    pebblix::turn::AskArgs a;
    a.prompt = "再做一个恐龙游戏";
    a.locale = "zh-CN";
    auto t0 = clock_type::now();
    auto r = pebblix::turn::run_ask_turn(t, a);
    (void)r;
    if (!sink.seen)
      std::exit(1);
    return std::chrono::duration<double, std::milli>(sink.at - t0).count();
  }
};

std::optional<pebblix::store::StateStore> open_store(const fs::path& home) {
  auto s = pebblix::store::StateStore::open(home / ".pebblix" / "state.db");
  if (!s)
    return std::nullopt;
  pebblix::store::ThreadMetadata t;
  t.id = "main";
  t.preview = "p";
  t.model_provider = "deepseek";
  t.cwd = "/";
  t.cli_version = "bench";
  if (!s->upsert_thread(t))
    return std::nullopt;
  return std::move(*s);
}

// Takes a copy, so sorting leaves the caller's order alone. The index is cut down: 300 samples
// give 149 for the median and 269 for p90. The list must not be empty, since size minus one would
// wrap.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

} // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, and the process id keeps simultaneous runs apart.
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
    // Clears the records after rounds 50, 100 and so on up to 300, outside both timed spans.
    if (i % 50 == 49)
      fs::remove_all(dir / "runs");
  }
  double b = percentile(bare, 0.5), r = percentile(runner, 0.5);
  std::printf("spawn -> first line, bare posix_spawn: median %.3f ms, p90 %.3f ms (%d runs)\n", b,
              percentile(bare, 0.9), kRounds);
  std::printf("spawn -> first dw_event, run_dw_tui:   median %.3f ms, p90 %.3f ms\n", r,
              percentile(runner, 0.9));
  std::printf("added by the runner: %.3f ms (median difference)\n", r - b);

  // The whole turn in the (throw-away) home of the benchmark run.
  auto home = pebblix::platform::home_dir();
  if (!home) {
    std::fprintf(stderr, "no home folder\n");
    return 1;
  }
  fill_home(*home);
  // Must follow fill_home, which creates the folder that state.db goes into.
  auto s = open_store(*home);
  if (!s) {
    std::fprintf(stderr, "no state.db\n");
    return 1;
  }
  ::setenv("DRIFTWING_TUI_BIN", FAKE_AGENT, 1);
  // The runner is measured afresh below with this longer script, so both sides of the second
  // difference run the same one.
  std::ofstream(dir / "script.json")
      << R"([[{"out":"{\"type\":\"content\",\"content\":\"好了\"}"},)"
      << R"({"out":"{\"type\":\"metadata\",\"meta\":{\"output_tokens\":9}}"},)"
      << R"({"out":"{\"type\":\"done\"}"},{"exit":0}]])";
  AskBench bench(std::move(*s));
  constexpr int kAsks = 60;
  std::vector<double> asks, spawns;
  for (int i = 0; i < kAsks; ++i) {
    asks.push_back(bench.ask_ms());
    spawns.push_back(runner_ms(dir / "root"));
    if (i % 20 == 19)
      fs::remove_all(dir / "runs");
  }
  fs::remove_all(dir);
  double a = percentile(asks, 0.5), sp = percentile(spawns, 0.5);
  std::printf("ask_xiaomu -> first dw_event (200 KB memory.md, 20 works): median %.3f ms, p90 "
              "%.3f ms (%d turns)\n",
              a, percentile(asks, 0.9), kAsks);
  std::printf("spawn -> first dw_event, run_dw_tui:   median %.3f ms\n", sp);
  std::printf("ask_xiaomu before its spawn: %.3f ms (median difference)\n", a - sp);
  return 0;
}
