// The window's life: its run, its events to the page, the page's window operations, and every
// way out.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "shell/languages.hpp"
#include "shell/page_calls_gtk.hpp"

namespace pebblix::shell {
namespace {

// How long the window waits, at most, when it closes, for the work's page to be let go: its
// beforeunload and pagehide handlers run, and what they save leaves the page as they save it.
constexpr std::chrono::milliseconds kLetGoBound{1000};

} // namespace

std::expected<void, std::string> GtkShell::run(const ShellConfig& config) {
  config_ = config;
  // The name the desktop shows for the program (task switchers, notifications).
  g_set_application_name(config_.name.c_str());
  try {
    token_ = new_bridge_token();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  {
    std::vector<std::string_view> names;
    for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n)
      names.emplace_back(*n);
    dialogs_.set_locale(std::string(first_page_locale(names))); // until the page says its own
  }
  context_ = make_context();
  const platform::GObjectPtr<WebKitUserContentManager> content = make_content_manager();
  view_ = make_view(context_.get(), content.get());
  window_ = make_window();
  dialogs_.attach(window_, view_, config_.window.title);

  load_page(first_address());
  g_timeout_add(static_cast<guint>(kWatchTick.count()), &GtkShell::on_watch_tick, this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (setup_)
    setup_();
  gtk_main();
  // Answers that arrive after this find no window and are dropped; nobody waits for the page.
  queue_.release();
  return {};
}

void GtkShell::present() {
  if (window_ != nullptr && !destroyed_)
    gtk_window_present(GTK_WINDOW(window_));
}

// One script call for a whole batch: each call is a round of messages to the web process,
// which is what limits a burst. Two strings cross far faster than a list of them: the names as
// a JSON array, the payloads' JSON texts one a line (compact JSON text holds no line break).
void GtkShell::deliver(EventBatch batch) {
  if (view_ == nullptr || destroyed_)
    return;
  std::string names =
      Json(std::move(batch.names)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string payloads;
  payloads.reserve(batch.bytes + batch.payloads.size());
  for (size_t i = 0; i < batch.payloads.size(); ++i) {
    if (i > 0)
      payloads += '\n';
    payloads += batch.payloads[i];
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "t", "s", token_.c_str());
  g_variant_dict_insert(&args, "e", "s", names.c_str());
  g_variant_dict_insert(&args, "p", "s", payloads.c_str());
  static const std::string body = "if (typeof window." + std::string(kEventFunction) +
                                  " === 'function') window." + std::string(kEventFunction) +
                                  "(t, e, p);";
  static const std::string world(kBridgeWorld);
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_dict_end(&args),
                                                 world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

std::string GtkShell::first_address() const {
  std::string uri(kAppRoot);
  char sep = '?';
  for (const auto& [key, value] : config_.first_query) {
    char* v = g_uri_escape_string(value.c_str(), nullptr, FALSE);
    uri += sep + key + "=" + (v != nullptr ? v : "");
    g_free(v);
    sep = '&';
  }
  return uri;
}

void GtkShell::load_page(const std::string& uri) {
  if (view_ == nullptr || destroyed_)
    return;
  frame_page_.clear();
  webkit_web_view_load_uri(view_, uri.c_str());
  watchdog_.start(WatchClock::now());
}

void GtkShell::window_op(const BridgeMessage& m) {
  if (window_ == nullptr || destroyed_)
    return;
  if (m.op == "minimize") {
    gtk_window_iconify(window_);
  } else if (m.op == "toggleMaximize") {
    toggle_maximize();
  } else if (m.op == "close") {
    gtk_window_close(window_); // the close request path: delete-event and the close hook
  } else if (m.op == "openLink") {
    open_externally(m.url.c_str());
  } else if (m.op == "startDragging") {
    // The page toggles maximise itself on a double click.
    if (press_.down && press_.button == 1) {
      press_.down = false; // the window manager owns the button from here
      gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button),
                                 static_cast<gint>(press_.x_root), static_cast<gint>(press_.y_root),
                                 press_.time);
    }
  }
}

void GtkShell::toggle_maximize() {
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (e->type == GDK_BUTTON_PRESS)
    s->press_ = {true, e->button, e->x_root, e->y_root, e->time};
  return FALSE; // the page gets the press as usual
}

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkShell*>(self)->press_.down = false;
  return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!(s->close_ && s->close_()))
    s->close_window();
  return TRUE;
}

// Every way out comes here. The frames are sent to a blank page first, so that the work's
// page is unloaded as on any navigation and its handlers save what they save; the window goes
// once the frames are blank (what the page saved arrived before that answer), or after the
// bound.
void GtkShell::close_window() {
  if (window_ == nullptr || destroyed_ || closing_)
    return;
  closing_ = true;
  dialogs_.dismiss(); // the page can let go only once answered
  static const std::string body =
      "await Promise.all(Array.from(document.querySelectorAll('iframe'), (f) => new "
      "Promise((done) => { f.addEventListener('load', done, { once: true }); try { "
      "f.contentWindow.location.replace('about:blank'); } catch (e) { done(); } })));";
  static const std::string world(kBridgeWorld);
  BoundedWait::start(destroyed_ ? nullptr : view_, body.c_str(), nullptr, world.c_str(),
                     kLetGoBound, "the closing window lets go of the work",
                     [this] { destroy_window(); });
}

void GtkShell::destroy_window() {
  if (window_ == nullptr || destroyed_)
    return;
  destroyed_ = true;
  watchdog_.stop();
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->destroyed_ = true;
  s->watchdog_.stop();
  s->dialogs_.window_gone();
  s->view_ = nullptr;
  s->window_ = nullptr;
  gtk_main_quit();
}

// The driver closes its browsing context at the end of a session.
void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->config_.automation)
    s->request_destroy();
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv))
    return std::unexpected("cannot open display");
  return std::make_unique<GtkShell>();
}

} // namespace pebblix::shell
