// From a line the agent writes to the dw_event a page listener receives: the real shell, bridge
// and dispatcher, ask_xiaomu running the fake agent. The fake writes 1,000 lines 10 ms apart,
// then 1,000 at once, each stamped with the realtime clock; the page takes the time of each
// arrival on its own clock (the wall clock too) and reports median, p90 and whether the order
// held. Runs itself under xvfb-run when there is no display.
#include <unistd.h>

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
const got = [];
await b.listen("dw_event", (e) => {
  if (e.type === "tick") got.push([e.i, performance.timeOrigin + performance.now() - e.t / 1e6]);
});
await b.invoke("ask_xiaomu", { prompt: "bench", history: [] }).catch(() => null);
function stats(lags) {
  lags.sort((x, y) => x - y);
  return { n: lags.length, median: lags[lags.length >> 1], p90: lags[Math.floor(lags.length * 0.9)] };
}
await b.invoke("report", {
  paced: stats(got.filter(([i]) => i < PACED).map(([, l]) => l)),
  burst: stats(got.filter(([i]) => i >= PACED).map(([, l]) => l)),
  in_order: got.every(([i], k) => i === k),
  received: got.length,
});
</script>)";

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
                     const Json& p = c.payload;
                     for (const char* phase : {"paced", "burst"})
                       std::printf("line -> page dw_event, %s: median %.3f ms, p90 %.3f ms (%d "
                                   "lines)\n",
                                   phase, p[phase].value("median", -1.0),
                                   p[phase].value("p90", -1.0), p[phase].value("n", 0));
                     std::printf("received %d of %d, order held: %s\n", p.value("received", 0),
                                 kPaced + kBurst, p.value("in_order", false) ? "yes" : "no");
                     std::fflush(stdout);
                     c.window.request_destroy();
                     return Json(nullptr);
                   }});
  auto* dispatcher = new app::Dispatcher(*state, *sh, window, std::move(table));
  sh->set_invoke_handler([dispatcher](std::string n, Json p, shell::Reply r) {
    return dispatcher->invoke(std::move(n), std::move(p), std::move(r));
  });
  static std::string page;
  page = std::string(kPage);
  page.replace(page.find("PACED"), 5, std::to_string(kPaced));
  page.replace(page.find("PACED"), 5, std::to_string(kPaced));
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
