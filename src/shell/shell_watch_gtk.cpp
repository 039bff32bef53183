// The watchdog of the page's thread: a ping through the web process at each tick, its end when
// the page holds the thread too long, and the page brought back however its process was lost.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_calls_gtk.hpp"

namespace pebblix::shell {

gboolean GtkShell::on_watch_tick(gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->destroyed_ || s->view_ == nullptr)
    return G_SOURCE_REMOVE;
  const auto now = WatchClock::now();
  switch (s->watchdog_.tick(now, s->dialogs_.open())) {
  case PageWatchdog::Step::Wait:
    break;
  case PageWatchdog::Step::Ping: {
    const unsigned gen = s->watchdog_.ping_generation();
    s->ping_web_process([s, gen] { s->watchdog_.answered(gen, WatchClock::now()); });
    break;
  }
  case PageWatchdog::Step::End:
    platform::logf(
        "⚠️ the page gave no answer for {} s: ending its web process (last work page: "
        "{})",
        std::chrono::duration_cast<std::chrono::seconds>(kPageHangLimit).count(),
        s->frame_page_.empty() ? "none" : s->frame_page_);
    s->hung_ = true;
    webkit_web_view_terminate_web_process(s->view_);
    break;
  }
  return G_SOURCE_CONTINUE;
}

// A page that is gone can never answer close_request: without a reload the window could not
// be closed any more. Only the window's own destruction ends the process for good. However the
// page was lost (the watchdog, a kill from outside, the out-of-memory killer, WebKit's memory
// limit), the same recovery runs: the work on the stage may be what took it down, and a page
// brought back must neither find a turn still running nor put a work on the stage by itself.
void GtkShell::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->destroyed_ || s->closing_) // closing: nothing is brought back, the wait ends by itself
    return;
  const bool hung = std::exchange(s->hung_, false);
  s->watchdog_.page_gone();
  s->dialogs_.dismiss(); // nothing waits for its answer any more
  platform::logf("⚠️ web process ended ({}), reloading the page",
                 hung                                                 ? "stopped answering"
                 : reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                      : "ended");
  if (!s->stuck_) {
    s->load_page(std::string(kAppRoot));
    return;
  }
  // The application ends a turn in flight first, so the page that comes up finds it over. The
  // page is told of a stuck work only when the frame held one; either way its address says it
  // was brought back.
  StuckWork work{StuckWork::Kind::Hung, s->frame_file()};
  const bool had_work = !s->frame_page_.empty();
  s->stuck_(std::move(work), [s, had_work](std::string folder) {
    s->post([s, had_work, folder = std::move(folder)] {
      std::string uri(kAppRoot);
      if (had_work) {
        char* q = g_uri_escape_string(folder.c_str(), nullptr, FALSE);
        uri += "?stuck=" + std::string(q != nullptr ? q : "");
        g_free(q);
      } else {
        uri += "?recovered";
      }
      platform::logf("→ loading the page again: {}", uri);
      s->load_page(uri);
    });
  });
}

void GtkShell::ping_web_process(std::function<void()> answered) {
  shell::ping_web_process(destroyed_ ? nullptr : view_, std::move(answered));
}

} // namespace pebblix::shell
