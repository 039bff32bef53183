#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/main_thread.hpp"
#include "app/services.hpp"
#include "app/window_hooks.hpp"
#include "dream/tmp_cleanup.hpp"
#include "memory/tag_strip.hpp"
#include "memory/vault.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/one_instance.hpp"
#include "platform/time.hpp"
#include "shell/card_renderer.hpp"
#include "shell/fatal_dialog.hpp"
#include "shell/painting.hpp"
#include "store/state_file.hpp"
#include "turn/compaction.hpp"
#include "turn/relay_config.hpp"
#include "works/export.hpp"

namespace pebblix::app {
namespace {

// The line on standard error, then the same in a dialog where a display can be opened: a child
// who starts the program sees why it did not come up.
int fatal(std::string_view step, std::string_view cause) {
  if (cause.empty())
    platform::log_line(step);
  else
    platform::logf("{}: {}", step, cause);
  shell::show_start_failure(kProductName, step, cause);
  return kStartFailure;
}

// One directive of each kind: stripping must leave none of their markers behind.
void strip_self_test() {
  std::string stripped = memory::strip_tags(memory::strip_self_test_sample());
  std::string found;
  for (const char* m : {"[REMEMBER", "[FORGET", "[TODO", "[RECALL", "[/REMEMBER", "[/FORGET",
                        "[/TODO", "[/RECALL"}) {
    if (stripped.find(m) == std::string::npos)
      continue;
    if (!found.empty())
      found += ", ";
    found += Json(m).dump();
  }
  if (found.empty())
    platform::log_line("→ tag-dispatch self-test ok (7 tag 类型全剥)\n");
  else
    platform::log_line(fmt::format(
        "🚨 tag-dispatch self-test FAILED — strip 漏了: [{}]\n   stripped = {}\n", found, stripped));
}

// The share cards' screenshots, taken by the shell's off-screen views.
class ShellCards final : public works::CardRenderer {
public:
  explicit ShellCards(shell::CardRenderer& views) : views_(views) {}
  std::expected<std::string, std::string> work_shot(const std::filesystem::path& page, int width,
                                                    int height, std::chrono::milliseconds deadline,
                                                    std::stop_token stop) override {
    return views_.work_page(page, width, height, deadline, std::move(stop));
  }
  std::expected<std::string, std::string> card_shot(const std::string& html, int width, int height,
                                                    std::chrono::milliseconds deadline,
                                                    std::stop_token stop) override {
    return views_.card_page(html, width, height, deadline, std::move(stop));
  }

private:
  shell::CardRenderer& views_;
};

class ShellWindow final : public WindowOps {
public:
  explicit ShellWindow(shell::Shell& s) : shell_(s) {}
  void request_destroy() override { shell_.request_destroy(); }

private:
  shell::Shell& shell_;
};

// SIGTERM, SIGINT and SIGHUP end the program as a confirmed close does: the agent is stopped
// (cancel_xiaomu), then the window closes (force_close), on the main loop. From the first one
// on (and once the window is gone) the three have their default action again, so a second one
// ends the program at once; the agent's guard then ends the agent's tree by itself, as it does
// whenever the program dies.
class CloseOnSignal {
public:
  CloseOnSignal(Dispatcher& dispatcher, WindowOps& window)
      : dispatcher_(dispatcher), window_(window) {
    for (Watch& w : watches_) {
      w.self = this;
      w.id = g_unix_signal_add(w.signal, &CloseOnSignal::on_signal, &w);
    }
  }
  ~CloseOnSignal() { release(); }
  CloseOnSignal(const CloseOnSignal&) = delete;
  CloseOnSignal& operator=(const CloseOnSignal&) = delete;

private:
  struct Watch {
    int signal;
    CloseOnSignal* self = nullptr;
    guint id = 0;
  };

  static gboolean on_signal(gpointer data) {
    auto& w = *static_cast<Watch*>(data);
    CloseOnSignal& self = *w.self;
    w.id = 0; // this source goes with the return value
    self.release();
    platform::logf("→ SIG{}: stopping the agent, then closing the window\n",
                   sigabbrev_np(w.signal));
    WindowOps& window = self.window_;
    self.dispatcher_.invoke("cancel_xiaomu", Json::object(), [&window](bool, std::string) {
      force_close_flag.exchange(true);
      window.request_destroy();
    });
    return G_SOURCE_REMOVE;
  }

  void release() {
    for (Watch& w : watches_) {
      if (w.id != 0)
        g_source_remove(w.id);
      w.id = 0;
      // GLib does the same when a signal's last source goes; said here, as it is what a
      // second signal relies on.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(w.signal, &dfl, nullptr);
    }
  }

  Dispatcher& dispatcher_;
  WindowOps& window_;
  Watch watches_[3] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
};

// Builds the configuration on a thread with an 8 MiB stack, as the embedded assets are large.
std::expected<shell::ShellConfig, std::string>
build_context_on_big_stack(const platform::Paths& paths,
                           std::shared_ptr<shell::FramePages> frame_pages) {
  struct Job {
    const platform::Paths& paths;
    std::shared_ptr<shell::FramePages> frame_pages;
    shell::ShellConfig config;
    bool failed = false;
  } job{paths, std::move(frame_pages)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "app-context"); // 15 bytes at most
    try {
      j->config = build_app_context(j->paths, j->frame_pages);
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failed)
    return std::unexpected(std::string("generated application context failed during its creation"));
  return std::move(job.config);
}

// A first that is up answers within milliseconds; a start that has found the home held and has no
// answer this long after shows the child that the program is coming.
constexpr std::chrono::milliseconds kNoticeAfter{700};
// How often a start whose notice another start's window keeps off the screen tries again.
constexpr std::chrono::milliseconds kTurnAgainEvery{200};

struct Waited {
  platform::InstanceStart start;
  platform::DialogTurn turn; // Taken while this start has a window of its own on the screen
};

// start_instance on a thread of its own, the main thread showing the notice meanwhile. The starts
// of a home show one window at a time, the notice and then the dialog of a first that did not
// answer: one that finds another's on the screen shows none, and tries again now and then, as the
// one shown goes when its start ends.
Waited wait_for_first(const std::filesystem::path& data_dir, std::chrono::milliseconds bound,
                      int& argc, char**& argv) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::condition_variable changed;
  std::optional<Clock::time_point> held_at;
  std::optional<platform::InstanceStart> result;
  shell::StartingNotice* notice = nullptr;
  std::jthread waiter([&] {
    platform::InstanceStart r = platform::start_instance(data_dir, bound, [&] {
      const std::lock_guard l(m);
      held_at = Clock::now();
      changed.notify_all();
    });
    const std::lock_guard l(m);
    result = std::move(r);
    if (notice != nullptr)
      notice->end();
    changed.notify_all();
  });
  const auto over = [&] { return result.has_value(); };
  std::optional<bool> display;
  const auto can_show = [&] {
    if (!display)
      display = shell::can_show_windows(argc, argv);
    return *display;
  };
  Waited out;
  std::unique_lock l(m);
  changed.wait(l, [&] { return over() || held_at; });
  if (!over() && !changed.wait_until(l, *held_at + kNoticeAfter, over)) {
    l.unlock();
    can_show();
    l.lock();
    while (*display && !over()) {
      out.turn = platform::take_dialog_turn(data_dir);
      if (out.turn.state != platform::DialogTurn::State::Shown)
        break;
      changed.wait_for(l, kTurnAgainEvery, over);
    }
    if (*display && !over()) {
      shell::StartingNotice shown(kProductName);
      notice = &shown;
      l.unlock();
      shown.run();
      l.lock();
      notice = nullptr;
    }
  }
  changed.wait(l, over);
  out.start = std::move(*result);
  l.unlock();
  waiter.join();
  // A start that ends saying so in a dialog needs the same one turn.
  if (out.start.outcome == platform::InstanceStart::Outcome::NoAnswer &&
      out.turn.state != platform::DialogTurn::State::Taken && can_show())
    out.turn = platform::take_dialog_turn(data_dir);
  return out;
}

} // namespace

int run(int argc, char** argv) {
  // Before anything can start a process or a thread: no child (web and network processes,
  // the desktop's handlers) may inherit the key, and the web process must inherit the
  // painting choice; both change the environment, which is only safe on one thread.
  const std::string relay_key = turn::take_relay_key();
  shell::paint_on_cpu_without_gpu("/dev/dri");

  // The folders as start-up finds them; everything later is handed these.
  const platform::Paths paths = platform::home_paths();

  // One program per home, before anything else touches the data folder: a second start brings
  // the first window forward (waiting for a first that is still starting, showing the child that
  // the program is coming), or says the program is open, and ends.
  Waited waited = wait_for_first(paths.data_dir, platform::first_start_bound(), argc, argv);
  platform::InstanceStart start = std::move(waited.start);
  if (start.outcome == platform::InstanceStart::Outcome::CameForward) {
    platform::log_line("→ Pebblix 已经开着了: 窗口已带到前面, 这次启动结束\n");
    return 0;
  }
  if (start.outcome == platform::InstanceStart::Outcome::NoAnswer) {
    platform::log_line("🚨 Pebblix 已经开着了, 但它没有回应: 这次启动结束\n");
    // Another start's window is on the screen, and that start says the same once its own wait
    // ends: a second dialog would only have to be closed twice.
    if (waited.turn.state == platform::DialogTurn::State::Shown)
      platform::log_line("→ 另一次启动的窗口已经在屏幕上了: 这次不再弹出\n");
    else
      shell::show_already_open(kProductName);
    return kStartFailure;
  }
  waited.turn = {};
  // The first let the lock go (its window had closed) without answering.
  if (start.found_held)
    platform::log_line("→ 先开的 Pebblix 已经结束了: 这次启动接着开\n");
  const platform::InstanceLock instance = std::move(start.lock);
  platform::InstanceName name = std::move(start.name);

  // 1-3: the store and the thread main.
  auto db = state_db_path(paths);
  if (!db)
    return fatal("初始化数据库路径失败", db.error());
  // Said once the start goes on (a data folder that cannot be made ends it just above).
  if (instance.state == platform::InstanceLock::State::Unavailable &&
      name.state == platform::InstanceName::State::Held)
    platform::logf(
        "⚠️ 没能加锁 ({}): 照常启动; 第二次启动按名字找到这个窗口",
        instance.reason);
  else if (instance.state == platform::InstanceLock::State::Unavailable)
    platform::logf("⚠️ 没能加锁 ({}): 照常启动, 但挡不住第二次启动",
                   instance.reason);
  // A file that is no database, or one whose damage the start's reads meet, is kept aside and
  // the page names it; any other failure ends the start.
  const auto prepare = [](store::StateStore& s) {
    return ensure_main_thread(s, platform::system_clock());
  };
  std::string thread_error; // the last failure of the thread's step, to name it
  auto opened = store::open_state_store(*db, platform::system_clock(), [&](store::StateStore& s) {
    auto r = prepare(s);
    thread_error = r ? "" : r.error().full();
    return r;
  });
  if (!opened)
    return fatal(opened.error().full() == thread_error ? "初始化 thread 失败"
                                                       : "打开 StateStore 失败",
                 opened.error().full());
  store::StateStore store = std::move(opened->store);
  if (opened->set_aside)
    platform::logf(
        "⚠️ state.db 不是可用的数据库 ({}): 已移到 {}, 用新的 store 启动",
        opened->reason, opened->set_aside->string());
  // Until every page has been read, after the window shows.
  store.hold_writes(prepare);
  const store::StateStore held = store;

  // 4: the relay settings (never the key).
  auto relay = turn::relay_config(relay_key);
  platform::logf("→ Provider = {}, URL = {}, model = {}", relay.provider, relay.url, relay.model);

  // 5
  strip_self_test();

  // 6-8
  auto client = platform::HttpClient::build(std::chrono::seconds(600));
  if (!client)
    return fatal("构建 HTTP client 失败", client.error());
  std::optional<std::filesystem::path> summary_file;
  if (auto dir = platform::data_dir_at(paths.data_dir))
    summary_file = turn::summary_path(*dir);
  // Events go to the window once it exists.
  EventRelay events;
  // Views of their own, serving the works as the window does; nothing of GTK runs before the
  // window's loop.
  shell::CardRenderer card_views(asset_scope(paths), work_page_hook(paths));
  ShellCards cards(card_views);
  Services services = system_services(paths, std::move(*client), events);
  services.share_cards = &cards;
  auto state = std::make_unique<AppState>(std::move(relay), std::move(services), std::move(store),
                                          turn::load_saved_summary(summary_file));

  // 9-10
  dream::cleanup_tmp_orphans(platform::system_clock(), paths);
  dream::cleanup_work_tmp_orphans(platform::system_clock(), paths);
  if (auto v = memory::decrypt_vault(platform::secret_service_store(), paths); !v)
    platform::logf(
        "⚠️ 启动 secure 健全性检查失败: {} — DEK 或 secure.bin 可能损坏, "
        "下次记/读 "
        "PII 会出错",
        v.error());

  // 11-13: the configuration, then the shell with the dispatcher and the hooks.
  auto config = build_context_on_big_stack(paths, state->services.frame_pages);
  if (!config)
    return fatal(config.error(), "");
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0)
      config->automation = true;
  if (opened->set_aside)
    config->first_query.emplace_back("broken_store", opened->set_aside->string());

  auto created = shell::Shell::create(argc, argv);
  if (!created)
    return fatal("启动 WebKitGTK shell 失败", created.error());
  std::unique_ptr<shell::Shell> shell = std::move(*created);
  events.attach(shell.get());
  std::unique_ptr<platform::ComeForwardListener> come_forward;
  if (instance.state == platform::InstanceLock::State::Held ||
      name.state == platform::InstanceName::State::Held) {
    std::string why;
    come_forward = platform::ComeForwardListener::listen(
        paths.data_dir, instance, std::move(name), [&s = *shell] { s.present(); }, why);
    if (!come_forward)
      platform::logf("⚠️ 第二次启动没法把窗口带到前面: {}", why);
  }
  ShellWindow window(*shell);
  // Declared after what it uses, so it is destroyed first: its destructor stops every running
  // command and joins them (bounded) while the state and the shell still exist.
  auto dispatcher = std::make_unique<Dispatcher>(*state, *shell, window);
  shell->set_invoke_handler(
      [d = dispatcher.get()](std::string name, Json payload, shell::Reply reply) {
        return d->invoke(std::move(name), std::move(payload), std::move(reply));
      });
  shell::Shell& s = *shell;
  shell->set_setup_hook([&s, &st = *state, d = dispatcher.get(), held] {
    on_app_setup(s);
    start_store_check(*d, st, s, held);
  });
  shell->set_close_hook([&s] { return on_close_requested(s); });
  shell->set_stuck_hook(
      [&st = *state, d = dispatcher.get(), &events](shell::StuckWork work, auto resume) {
        on_work_stuck(st, *d, events, work, std::move(resume));
      });
  auto r = [&] {
    CloseOnSignal signals(*dispatcher, window);
    return shell->run(*config);
  }();
  come_forward.reset();
  card_views.end_all();
  dispatcher.reset();
  events.attach(nullptr);
  if (!r)
    return fatal("启动 WebKitGTK shell 失败", r.error());
  return 0;
}

} // namespace pebblix::app
