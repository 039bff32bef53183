// bench_shell             : every measurement (under Xvfb when there is no display)
// bench_shell --start-up  : only the start-up through WebKitWebDriver (PEBBLIX_BENCH_PROGRAM: the
//                           program to start instead of the one built beside it)
// bench_shell --invoke    : the real shell and dispatcher answering an at-once command that does
//                           nothing, timed from the page
// Start-up compares the program with bare_window (GTK and WebKitGTK only), both painting as the
// program paints on this machine.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/services.hpp"
#include "platform/folders.hpp"
#include "shell/painting.hpp"
#include "shell/shell.hpp"
#include "turn/compaction.hpp"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
using namespace pebblix;

// ---- the invocation round trip ----
// The page's clock is coarse (about 1 ms), so calls are timed in batches and the median is taken
// over the batch means.
constexpr std::string_view kInvokePage = R"(<!doctype html><script type="module">
const b = window.__PEBBLIX__;
for (let i = 0; i < 200; i++) await b.invoke("noop", {});
const means = [];
const batch = 50;
for (let k = 0; k < 100; k++) {
  const t = performance.now();
  for (let i = 0; i < batch; i++) await b.invoke("noop", {});
  means.push((performance.now() - t) / batch);
}
means.sort((x, y) => x - y);
await b.invoke("report", { median: means[means.length >> 1],
                           p90: means[Math.floor(means.length * 0.9)], n: means.length * batch });
</script>)";

int run_invoke(int argc, char** argv) {
  const platform::Paths paths = platform::home_paths();
  auto db = app::state_db_path(paths);
  if (!db)
    return 2;
  auto store = store::StateStore::open(*db);
  auto client = platform::HttpClient::build(std::chrono::seconds(600));
  if (!store || !client)
    return 2;
  static app::EventRelay events;
  auto* state = new app::AppState(turn::RelayConfig{},
                                  app::system_services(paths, std::move(*client), events),
                                  std::move(*store), turn::load_saved_summary(std::nullopt));
  auto created = shell::Shell::create(argc, argv);
  if (!created)
    return 2;
  shell::Shell* sh = created->release();
  events.attach(sh);
  struct Window : app::WindowOps {
    shell::Shell* s;
    void request_destroy() override { s->request_destroy(); }
  } window;
  window.s = sh;
  std::vector<app::Command> table{
      {"noop", app::CommandKind::AtOnce,
       [](app::CommandContext&) -> app::Answer { return Json(nullptr); }},
      {"report", app::CommandKind::AtOnce,
       [](app::CommandContext& c) -> app::Answer {
         std::fprintf(
             stderr, "invoke round trip: median %.3f ms, p90 %.3f ms (batch means) over %d calls\n",
             c.payload.value("median", 0.0), c.payload.value("p90", 0.0), c.payload.value("n", 0));
         std::fflush(stderr);
         c.window.request_destroy();
         return Json(nullptr);
       }},
  };
  auto* dispatcher = new app::Dispatcher(*state, *sh, window, table);
  sh->set_invoke_handler([dispatcher](std::string n, Json p, shell::Reply r) {
    return dispatcher->invoke(std::move(n), std::move(p), std::move(r));
  });
  shell::ShellConfig config;
  config.window.title = "bench";
  config.identifier = "bench.pebblix";
  config.name = "bench";
  config.app_files = [](std::string_view) {
    return std::optional<shell::AppFile>(shell::AppFile{std::string(kInvokePage), "text/html"});
  };
  auto r = sh->run(config);
  std::_Exit(r ? 0 : 1);
}

// ---- the driver ----
// Spawns argv and returns the time until a line of its stderr contains `marker`.
std::optional<double> time_to_marker(std::vector<std::string> args, std::string_view marker,
                                     std::string* line_out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> av;
  for (auto& a : args)
    av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string buf;
  std::optional<double> ms;
  auto deadline = start + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0)
      continue;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0)
      break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t at = buf.find(marker);
    if (at != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (line_out) {
        // Wait for the whole line.
        while (buf.find('\n', at) == std::string::npos) {
          n = read(fds[0], chunk, sizeof chunk);
          if (n <= 0)
            break;
          buf.append(chunk, static_cast<size_t>(n));
        }
        *line_out = buf.substr(at, buf.find('\n', at) - at);
      }
      break;
    }
  }
  kill(pid, SIGKILL);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- start-up as a new user meets it, through WebKitWebDriver ----
// Each launch gets a home that has never been used and a driver of its own started in it; the
// time runs from the session request to a page whose marker element exists and has been drawn
// (two animation frames later).

size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; none when the driver could not be reached or did not answer JSON.
std::optional<Json> webdriver(int port, const char* method, const std::string& path,
                              const std::string& body = "") {
  CURL* c = curl_easy_init();
  if (c == nullptr)
    return std::nullopt;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "DELETE") != 0)
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK)
    return std::nullopt;
  Json j = Json::parse(answer, nullptr, false);
  if (j.is_discarded())
    return std::nullopt;
  return j;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A home nobody has used, with the variables that point into it; removed with the object.
struct FreshHome {
  std::filesystem::path root;
  std::vector<std::string> env;

  FreshHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pebblix-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    std::vector<std::pair<std::string, std::filesystem::path>> dirs = {
        {"HOME", root},
        {"XDG_CONFIG_HOME", root / ".config"},
        {"XDG_DATA_HOME", root / ".local/share"},
        {"XDG_CACHE_HOME", root / ".cache"},
        {"XDG_STATE_HOME", root / ".local/state"},
        {"XDG_RUNTIME_DIR", root / "run"},
        {"TMPDIR", root / "tmp"}};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      bool replaced = std::any_of(dirs.begin(), dirs.end(),
                                  [&](const auto& d) { return v.starts_with(d.first + "="); });
      if (!replaced)
        env.emplace_back(v);
    }
    for (const auto& [name, path] : dirs) {
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      env.push_back(name + "=" + path.string());
    }
    // Nothing leaves the machine.
    env.emplace_back("RELAY_URL_OVERRIDE=http://127.0.0.1:9/v1/chat/completions");
    env.emplace_back("DRIFTWING_TUI_BIN=/bin/false");
    env.emplace_back("NO_AT_BRIDGE=1");
  }
  ~FreshHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// One start: the time from the session request to the drawn page, the frames the page drew
// in the second after its marker element appeared, and the page's first contentful paint on
// its own clock (from navigation start; negative when the page reported none).
struct Start {
  double ms;
  int frames;
  double fcp;
};

// The page as it is drawn, as static markup: its DOM with every style sheet inline and no script.
constexpr const char* kSnapshot = R"JS(
const [done] = arguments;
const links = [...document.querySelectorAll('link[rel="stylesheet"]')];
Promise.all(links.map((l) => fetch(l.href).then((r) => r.text()))).then((sheets) => {
  const page = document.documentElement.cloneNode(true);
  page.querySelectorAll("script").forEach((s) => s.remove());
  page.querySelectorAll('link[rel="stylesheet"]').forEach((l, i) => {
    const style = document.createElement("style");
    style.textContent = sheets[i];
    l.replaceWith(style);
  });
  done("<!doctype html>" + page.outerHTML);
}, (e) => done(""));)JS";

// `snapshot`, when given, receives the drawn page as static markup.
std::optional<Start> webdriver_start(const FreshHome& home, const std::string& binary,
                                     const char* marker,
                                     const std::vector<std::string>& extra_args = {},
                                     std::string* snapshot = nullptr) {
  const int port = free_port();
  std::vector<std::string> args = {"WebKitWebDriver", fmt::format("--port={}", port)};
  std::vector<char*> av, ev;
  for (auto& a : args)
    av.push_back(a.data());
  av.push_back(nullptr);
  for (const auto& e : home.env)
    ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t driver = 0;
  int rc = posix_spawnp(&driver, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return std::nullopt;
  for (int i = 0; i < 1000 && !port_open(port); ++i)
    usleep(10000);

  Json browser_args = Json::array({"--automation"});
  for (const auto& a : extra_args)
    browser_args.push_back(a);
  const Json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", browser_args}}}}}}}};
  // Drawn: two animation frames after the marker exists. From then on every animation frame
  // of the next second is counted; a page that stalls counts few.
  const Json wait = {{"script", R"JS(
const [marker, done] = arguments;
const check = () => {
  if (!document.querySelector(marker)) return setTimeout(check, 2);
  const t0 = performance.now();
  let frames = 0;
  const count = () => {
    if (performance.now() - t0 >= 1000) return (window.__benchFrames = frames);
    frames++;
    requestAnimationFrame(count);
  };
  requestAnimationFrame(count);
  requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
};
check();)JS"},
                     {"args", Json::array({marker})}};
  const Json frames = {{"script", R"JS(
const [done] = arguments;
const poll = () => (window.__benchFrames === undefined ? setTimeout(poll, 20) : done(window.__benchFrames));
poll();)JS"},
                       {"args", Json::array()}};
  std::optional<Start> out;
  const auto start = Clock::now();
  auto session = webdriver(port, "POST", "/session", caps.dump());
  std::string id;
  if (session && (*session)["value"].contains("sessionId"))
    id = (*session)["value"]["sessionId"].get<std::string>();
  // A script started before the page's own load ends with an error: try again.
  for (int i = 0; !id.empty() && i < 2000; ++i) {
    auto r = webdriver(port, "POST", "/session/" + id + "/execute/async", wait.dump());
    if (r && (*r)["value"] == true) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      auto n = webdriver(port, "POST", "/session/" + id + "/execute/async", frames.dump());
      const Json fcp = {{"script", R"JS(
const e = performance.getEntriesByName("first-contentful-paint")[0];
return e ? e.startTime : -1;)JS"},
                        {"args", Json::array()}};
      auto f = webdriver(port, "POST", "/session/" + id + "/execute/sync", fcp.dump());
      if (n && (*n)["value"].is_number_integer())
        out = Start{ms, (*n)["value"].get<int>(),
                    f && (*f)["value"].is_number() ? (*f)["value"].get<double>() : -1.0};
      if (snapshot != nullptr) {
        const Json script = {{"script", kSnapshot}, {"args", Json::array()}};
        auto page = webdriver(port, "POST", "/session/" + id + "/execute/async", script.dump());
        if (page && (*page)["value"].is_string())
          *snapshot = (*page)["value"].get<std::string>();
      }
      break;
    }
    usleep(5000);
  }
  if (!id.empty())
    (void)webdriver(port, "DELETE", "/session/" + id);
  kill(driver, SIGTERM);
  waitpid(driver, nullptr, 0);
  return out;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = "?";
  if (f != nullptr) {
    if (std::fgets(buf, sizeof buf, f) == nullptr)
      std::strcpy(buf, "?");
    std::fclose(f);
  }
  std::string s(buf);
  // The three averages only.
  for (int spaces = 0, i = 0; i < static_cast<int>(s.size()); ++i)
    if (s[i] == ' ' && ++spaces == 3)
      return s.substr(0, i);
  return s;
}

std::string range(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.0f}–{:.0f}", *lo, *hi);
}

// Start-up as a new user meets it (a home never used: empty caches) and as the second start of
// that home, in alternating pairs: the program against the bare window with a one-line page (the
// whole start), and the program's first contentful paint against that of its own first screen as
// static markup (taken from the program's drawn page) in the bare window.
void start_up_pairs() {
  constexpr int kPairs = 7;
  // Another build of the program may stand in, to compare two builds on one yardstick.
  const char* program = std::getenv("PEBBLIX_BENCH_PROGRAM");
  const std::string binary = program != nullptr && *program != '\0' ? program : PEBBLIX_BINARY;
  struct Series {
    std::vector<double> ms;
    std::vector<double> frames;
    std::vector<double> fcp;
    void add(const std::optional<Start>& s) {
      if (s) {
        ms.push_back(s->ms);
        frames.push_back(s->frames);
        if (s->fcp >= 0)
          fcp.push_back(s->fcp);
      }
    }
  };
  Series app_fresh, bare_fresh, app_warm, bare_warm, markup_fresh, markup_warm;
  const std::string load_before = load_average();
  // One pair first: the binaries and the system's caches in memory, as for a user's first start
  // after a login. The program's drawn first screen becomes the yardstick's page.
  std::string markup;
  {
    FreshHome a, b;
    (void)webdriver_start(a, binary, ".titlebar", {}, &markup);
    (void)webdriver_start(b, PEBBLIX_BARE_WINDOW, "p");
  }
  if (markup.empty()) {
    std::fprintf(stderr, "start-up: the program's first screen could not be read\n");
    return;
  }
  const FreshHome page_home;
  const std::string page_file = (page_home.root / "first-screen.html").string();
  if (std::FILE* f = std::fopen(page_file.c_str(), "w")) {
    std::fwrite(markup.data(), 1, markup.size(), f);
    std::fclose(f);
  }
  const std::vector<std::string> markup_args = {"--page=" + page_file};
  for (int i = 0; i < kPairs; ++i) {
    FreshHome a, b, c;
    app_fresh.add(webdriver_start(a, binary, ".titlebar"));
    bare_fresh.add(webdriver_start(b, PEBBLIX_BARE_WINDOW, "p"));
    markup_fresh.add(webdriver_start(c, PEBBLIX_BARE_WINDOW, ".titlebar", markup_args));
    app_warm.add(webdriver_start(a, binary, ".titlebar"));
    bare_warm.add(webdriver_start(b, PEBBLIX_BARE_WINDOW, "p"));
    markup_warm.add(webdriver_start(c, PEBBLIX_BARE_WINDOW, ".titlebar", markup_args));
  }
  for (const Series* s : {&app_fresh, &bare_fresh, &app_warm, &bare_warm})
    if (s->ms.empty()) {
      std::fprintf(stderr, "start-up through WebKitWebDriver failed (runs: %zu, %zu, %zu, %zu)\n",
                   app_fresh.ms.size(), bare_fresh.ms.size(), app_warm.ms.size(),
                   bare_warm.ms.size());
      return;
    }
  const auto report = [](const char* what, const Series& app, const Series& bare) {
    std::string pairs;
    for (size_t i = 0; i < std::min(app.ms.size(), bare.ms.size()); ++i)
      pairs += fmt::format("{}{:.0f}/{:.0f}", i ? ", " : "", app.ms[i], bare.ms[i]);
    const double a = median(app.ms), b = median(bare.ms);
    std::printf("%s start-up through WebKitWebDriver to a drawn page: pebblix median %.0f ms "
                "(range %s), bare window median %.0f ms (range %s), ratio %.2f (pairs: %s)\n",
                what, a, range(app.ms).c_str(), b, range(bare.ms).c_str(), a / b, pairs.c_str());
    std::printf("%s start-up, frames drawn in the second after the marker appeared: pebblix "
                "median %.0f (min %.0f), bare window median %.0f\n",
                what, median(app.frames), *std::min_element(app.frames.begin(), app.frames.end()),
                median(bare.frames));
  };
  const auto report_fcp = [](const char* what, const Series& app, const Series& page) {
    if (app.fcp.empty() || page.fcp.empty()) {
      std::printf("%s first contentful paint: not reported (%zu, %zu runs)\n", what, app.fcp.size(),
                  page.fcp.size());
      return;
    }
    std::string pairs;
    for (size_t i = 0; i < std::min(app.fcp.size(), page.fcp.size()); ++i)
      pairs += fmt::format("{}{:.0f}/{:.0f}", i ? ", " : "", app.fcp[i], page.fcp[i]);
    const double a = median(app.fcp), b = median(page.fcp);
    std::printf("%s first contentful paint: pebblix median %.0f ms (range %s), its first screen "
                "as static markup in the bare window median %.0f ms (range %s), ratio %.2f "
                "(aim <= 1.3; pairs: %s)\n",
                what, a, range(app.fcp).c_str(), b, range(page.fcp).c_str(), a / b, pairs.c_str());
  };
  report("fresh-home", app_fresh, bare_fresh);
  report("second", app_warm, bare_warm);
  report_fcp("fresh-home", app_fresh, markup_fresh);
  report_fcp("second", app_warm, markup_warm);
  std::printf("start-up pairs: %d of %s; painting: %s; load average before %s, after %s\n", kPairs,
              binary.c_str(),
              std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") ? "CPU (no GPU)" : "GPU",
              load_before.c_str(), load_average().c_str());
}

int run_driver(const char* self) {
  constexpr int kRounds = 11;
  std::vector<double> app, bare;
  // One warm-up each: the first start builds the data folder and the font caches.
  time_to_marker({PEBBLIX_BINARY}, "→ page loaded");
  time_to_marker({PEBBLIX_BARE_WINDOW, "--message"}, "bare: message");
  for (int i = 0; i < kRounds; ++i) {
    if (auto t = time_to_marker({PEBBLIX_BINARY}, "→ page loaded"))
      app.push_back(*t);
    if (auto t = time_to_marker({PEBBLIX_BARE_WINDOW, "--message"}, "bare: message"))
      bare.push_back(*t);
  }
  if (app.empty() || bare.empty()) {
    std::fprintf(stderr, "start-up benchmark failed (program %zu, bare %zu runs)\n", app.size(),
                 bare.size());
    return 1;
  }
  double a = median(app), b = median(bare);
  std::printf("start-up to first script: pebblix median %.1f ms, bare window median %.1f ms, "
              "ratio %.2f (%d rounds)\n",
              a, b, a / b, kRounds);
  std::string line;
  if (!time_to_marker({self, "--invoke"}, "invoke round trip", &line)) {
    std::fprintf(stderr, "invoke benchmark failed\n");
    return 1;
  }
  std::printf("%s\n", line.c_str());
  start_up_pairs();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--invoke") == 0)
    return run_invoke(argc, argv);
  // Both windows paint as the program does here: it makes this choice for itself, the bare
  // window inherits it.
  shell::paint_on_cpu_without_gpu("/dev/dri");
  const bool only_start_up = argc > 1 && std::strcmp(argv[1], "--start-up") == 0;
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    // Start under a virtual display of our own.
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1400x900x24", self.c_str(),
           only_start_up ? "--start-up" : nullptr, nullptr);
    std::perror("xvfb-run");
    return 1;
  }
  if (only_start_up) {
    start_up_pairs();
    return 0;
  }
  return run_driver(self.c_str());
}
