// From a line the agent writes to the dw_event a page listener receives: the real shell, bridge
// and dispatcher, ask_xiaomu running the fake agent. The fake writes 1,000 lines 10 ms apart,
// then 1,000 at once, each stamped with the realtime clock; the page hands each one straight
// back, and the program takes the realtime clock again as it arrives on its main thread. So every
// lag is on one clock: line -> page -> program. For scale, 200 empty invocations one after the
// other give the round trip program -> page -> program. Median, p90, whether the order held, and
// the load average. Runs itself under xvfb-run when there is no display.
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/main_thread.hpp"
#include "platform/credentials.hpp"
#include "platform/folders.hpp"
#include "platform/sleeper.hpp"
#include "shell/shell.hpp"
#include "turn/compaction_record.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pebblix;

constexpr int kPaced = 1000;
constexpr int kBurst = 1000;

constexpr std::string_view kPage = R"(<!doctype html><script type="module">
const b = window.__PEBBLIX__;
let n = 0;
await b.listen("dw_event", (e) => {
  if (e.type === "tick") (n++, b.invoke("ack", { i: e.i, t: e.t }));
});
await b.invoke("ask_xiaomu", { prompt: "bench", history: [] }).catch(() => null);
// For scale: empty invocations, each sent once the one before was answered.
for (let k = 0; k < 200; k++) await b.invoke("ack", { i: -1, t: 0 });
await b.invoke("report", { received: n });
</script>)";

uint64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Stats {
  size_t n = 0;
  double median = -1, p90 = -1;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty())
    return {};
  return {v.size(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Touched on the GTK main thread only.
struct Acks {
  std::vector<int> order;
  std::vector<double> paced, burst, leg;
  uint64_t last_leg_sent = 0;
} acks;

struct Window : app::WindowOps {
  shell::Shell* s = nullptr;
  void request_destroy() override { s->request_destroy(); }
};

// The fake agent's one run: the paced lines, the burst, the end of the round.
void write_script(const fs::path& file) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  auto tick = [](int i) {
    return nlohmann::ordered_json{
        {"out", R"({"type":"tick","i":)" + std::to_string(i) + R"(,"t":{now_ns}})"}};
  };
  for (int i = 0; i < kPaced; ++i) {
    steps.push_back(tick(i));
    steps.push_back({{"sleep_ms", 10}});
  }
  for (int i = kPaced; i < kPaced + kBurst; ++i)
    steps.push_back(tick(i));
  steps.push_back({{"out", R"({"type":"content","content":"好了"})"}});
  steps.push_back({{"out", R"({"type":"done"})"}});
  std::ofstream(file) << nlohmann::ordered_json::array({steps}).dump();
}

int run(int argc, char** argv) {
  auto home = platform::home_dir();
  if (!home)
    return 2;
  fs::path dir = *home / "bench-agent";
  fs::create_directories(dir);
  write_script(dir / "script.json");
  ::setenv("DRIFTWING_TUI_BIN", FAKE_AGENT, 1);
  ::setenv("FAKE_AGENT_SCRIPT", (dir / "script.json").c_str(), 1);
  ::setenv("FAKE_AGENT_RECORDS", (dir / "runs").c_str(), 1);

  fs::create_directories(*home / ".pebblix");
  auto store = store::StateStore::open(*home / ".pebblix" / "state.db");
  auto client = platform::HttpClient::build(std::chrono::seconds(600));
  if (!store || !client || !app::ensure_main_thread(*store, platform::system_clock()))
    return 2;
  static platform::MemoryCredentialStore creds;
  static app::EventRelay events;
  app::Services services{platform::system_clock(),
                         creds,
                         platform::home_paths(),
                         std::move(*client),
                         [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                         platform::system_sleeper(),
                         events};
  auto* state = new app::AppState({"relay", "http://127.0.0.1:9/v1/chat/completions", "model", "k"},
                                  std::move(services), std::move(*store), turn::SavedSummary{});

  auto created = shell::Shell::create(argc, argv);
  if (!created)
    return 2;
  shell::Shell* sh = created->release();
  events.attach(sh);
  static Window window;
  window.s = sh;
  std::vector<app::Command> table = app::command_table();
  table.push_back({"report", app::CommandKind::AtOnce, [](app::CommandContext& c) -> app::Answer {
                     // The acks were all answered before this invocation was sent.
                     const Stats paced = stats(acks.paced), burst = stats(acks.burst),
                                 leg = stats(acks.leg);
                     for (auto [phase, st] : {std::pair{"paced", paced}, std::pair{"burst", burst}})
                       std::printf("line -> page dw_event -> program, %s: median %.3f ms, p90 %.3f "
                                   "ms (%zu lines)\n",
                                   phase, st.median, st.p90, st.n);
                     std::printf("program -> page -> program, an empty invocation: median %.3f "
                                 "ms, p90 %.3f ms (%zu)\n",
                                 leg.median, leg.p90, leg.n);
                     bool in_order = true;
                     for (size_t k = 0; k < acks.order.size(); ++k)
                       in_order = in_order && acks.order[k] == static_cast<int>(k);
                     std::printf("received %d of %d, order held: %s; load average %s\n",
                                 c.payload.value("received", 0), kPaced + kBurst,
                                 in_order ? "yes" : "no", load_average().c_str());
                     std::fflush(stdout);
                     c.window.request_destroy();
                     return Json(nullptr);
                   }});
  auto* dispatcher = new app::Dispatcher(*state, *sh, window, std::move(table));
  sh->set_invoke_handler([dispatcher](std::string n, Json p, shell::Reply r) {
    if (n != "ack")
      return dispatcher->invoke(std::move(n), std::move(p), std::move(r));
    // Stamped here, on the main thread as the page's message arrives, before any queue.
    const uint64_t now = realtime_ns();
    const int i = p.value("i", -2);
    if (i >= 0) {
      const double lag = static_cast<double>(now - p.value("t", uint64_t{0})) / 1e6;
      (i < kPaced ? acks.paced : acks.burst).push_back(lag);
      acks.order.push_back(i);
    } else if (acks.last_leg_sent != 0) {
      // Each empty ack is sent once the one before was answered: the gap between two arrivals
      // is one program -> page -> program round trip, a scale for the figures above.
      acks.leg.push_back(static_cast<double>(now - acks.last_leg_sent) / 1e6);
    }
    if (i < 0)
      acks.last_leg_sent = now;
    r(true, "null");
    return true;
  });
  static std::string page;
  page = std::string(kPage);
  shell::ShellConfig config;
  config.window.title = "bench";
  config.identifier = "bench.pebblix";
  config.name = "bench";
  config.app_files = [](std::string_view) {
    return std::optional<shell::AppFile>(shell::AppFile{page, "text/html"});
  };
  auto r = sh->run(config);
  std::_Exit(r ? 0 : 1);
}

} // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::string self = fs::canonical("/proc/self/exe").string();
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1400x900x24", self.c_str(), nullptr);
    std::perror("xvfb-run");
    return 1;
  }
  return run(argc, argv);
}
