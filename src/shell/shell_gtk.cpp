#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "shell/asset_pacer.hpp"
#include "shell/asset_stream.hpp"
#include "shell/background_worker.hpp"
#include "shell/bridge.hpp"
#include "shell/languages.hpp"
#include "shell/main_queue.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/offline_web.hpp"
#include "shell/page_watchdog.hpp"
#include "shell/scheme_gtk.hpp"
#include "shell/shell.hpp"
#include "shell/work_dialog_gtk.hpp"

namespace pebblix::shell {
namespace {

constexpr std::string_view kAppRoot = "pebblix://localhost/";

// How long the window waits, at most, when it closes, for the work's page to be let go: its
// beforeunload and pagehide handlers run, and what they save leaves the page as they save it.
constexpr std::chrono::milliseconds kLetGoBound{1000};
// A change of a work's saved values, in characters, at most: one at the store's limits, every
// character an escape, is far less.
constexpr size_t kMaxWorkChangeChars = size_t{1} << 20;

// Runs `then` once, on the GTK thread: when the script answers or when the bound passes, whichever
// comes first. The page never holds the window longer than the bound, even when it hangs.
class BoundedWait {
public:
  static void start(WebKitWebView* view, const char* body, GVariant* args, const char* world,
                    std::chrono::milliseconds bound, std::string what, std::function<void()> then) {
    auto wait = std::make_shared<BoundedWait>();
    wait->then_ = std::move(then);
    wait->what_ = std::move(what);
    wait->bound_ = bound;
    wait->timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(bound.count()),
        +[](gpointer p) -> gboolean {
          auto& w = *static_cast<std::shared_ptr<BoundedWait>*>(p);
          w->timer_ = 0; // this source goes with the return value
          if (w->then_)
            platform::logf("⚠️ {}: no answer of the page within {} ms, going on", w->what_,
                           w->bound_.count());
          w->finish();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<BoundedWait>(wait),
        +[](gpointer p) { delete static_cast<std::shared_ptr<BoundedWait>*>(p); });
    if (view == nullptr) {
      if (args != nullptr)
        g_variant_unref(g_variant_ref_sink(args));
      wait->finish();
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, world, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::shared_ptr<BoundedWait>> w(
              static_cast<std::shared_ptr<BoundedWait>*>(p));
          GError* err = nullptr; // no page, a page gone: answered all the same
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(v), result, &err))
            g_object_unref(value);
          if (err != nullptr)
            g_error_free(err);
          (*w)->finish();
        },
        new std::shared_ptr<BoundedWait>(wait));
  }

private:
  void finish() {
    if (!then_)
      return;
    if (timer_ != 0)
      g_source_remove(std::exchange(timer_, 0));
    std::exchange(then_, nullptr)();
  }

  std::function<void()> then_;
  std::string what_;
  std::chrono::milliseconds bound_{};
  guint timer_ = 0;
};

// The length of a JS string in UTF-16 code units, asked of its own context, so that nothing of
// it is copied. None for anything but a string.
std::optional<size_t> js_string_length(JSCValue* v) {
  if (v == nullptr || !jsc_value_is_string(v))
    return std::nullopt;
  platform::GObjectPtr<JSCValue> length(
      jsc_context_evaluate(jsc_value_get_context(v), "(s) => s.length", -1));
  if (!length || !jsc_value_is_function(length.get()))
    return std::nullopt;
  platform::GObjectPtr<JSCValue> n(
      jsc_value_function_call(length.get(), JSC_TYPE_VALUE, v, G_TYPE_NONE));
  if (!n || !jsc_value_is_number(n.get()))
    return std::nullopt;
  return static_cast<size_t>(jsc_value_to_double(n.get()));
}

std::string string_bytes(JSCValue* v) {
  GBytes* b = jsc_value_to_string_as_bytes(v);
  if (b == nullptr)
    return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  std::string out(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(b);
  return out;
}

// A string member of a posted object, of at most `max_chars`, read on its own.
std::optional<std::string> string_member(JSCValue* object, const char* name, size_t max_chars) {
  platform::GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  auto n = js_string_length(v.get());
  if (!n || *n > max_chars)
    return std::nullopt;
  return string_bytes(v.get());
}

// What tells one content of a work's page from another: a rewrite changes its time of change,
// a replacement its inode. Empty when it cannot be read.
std::string file_version(const std::optional<std::string>& path) {
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0)
    return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string data_dir_for(const std::string& identifier) {
  auto base = platform::user_data_dir();
  return ((base ? *base : std::filesystem::path("/tmp")) / identifier).string();
}

std::string cache_dir_for(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg != '\0')
    base = xdg;
  else if (auto home = platform::home_dir())
    base = *home / ".cache";
  else
    base = "/tmp";
  return (base / identifier).string();
}

class GtkShell final : public Shell {
public:
  void set_invoke_handler(InvokeHandler h) override { handler_ = std::move(h); }
  void set_setup_hook(std::function<void()> h) override { setup_ = std::move(h); }
  void set_close_hook(std::function<bool()> h) override { close_ = std::move(h); }
  void set_stuck_hook(StuckHook h) override { stuck_ = std::move(h); }

  std::expected<void, std::string> run(const ShellConfig& config) override;

  void request_destroy() override {
    post([this] { close_window(); });
  }

  void present() override {
    if (window_ != nullptr && !destroyed_)
      gtk_window_present(GTK_WINDOW(window_));
  }

  void emit(std::string_view event, const Json& payload) override {
    queue_.post_event(std::string(event),
                      payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void emit_folding(std::string_view event, Json payload,
                    const platform::EventFold& fold) override {
    queue_.post_event(std::string(event), std::move(payload), fold);
  }

private:
  // Runs `task` on the GTK thread, in posting order, from any thread.
  void post(std::function<void()> task) { queue_.post(std::move(task)); }

  // One script call for a whole batch: each call is a round of messages to the web process,
  // which is what limits a burst. Two strings cross far faster than a list of them: the names as
  // a JSON array, the payloads' JSON texts one a line (compact JSON text holds no line break).
  void deliver(EventBatch batch) {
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
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                   g_variant_dict_end(&args), world.c_str(),
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // ---- the two schemes ----
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AppFile> f;
    if (s->config_.app_files)
      f = s->config_.app_files(path != nullptr ? path : "");
    if (!f) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    finish_body(request, 200, "OK", f->content_type, std::move(f->body), {});
  }

  // Files are opened and read on the worker: a slow disk, a huge page or a FIFO must never hold
  // the window. The request is finished back on the GTK thread.
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    const char* u = webkit_uri_scheme_request_get_uri(request);
    std::string uri = u != nullptr ? u : "";
    std::optional<std::string> range;
    std::string origin;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* r = soup_message_headers_get_one(h, "Range"))
        range = r;
      if (const char* o = soup_message_headers_get_one(h, "Origin"))
        origin = o;
    }
    g_object_ref(request);
    s->assets_.post([s, request, uri = std::move(uri), range = std::move(range),
                     origin = std::move(origin)](std::stop_token) {
      auto a = std::make_shared<AssetAnswer>();
      try {
        *a = open_asset(uri, range ? std::optional<std::string_view>(*range) : std::nullopt,
                        s->config_.asset_scope, &s->config_.asset_hook, origin);
      } catch (...) { // every request is finished, whatever happened
        a->head = {500, "Internal Server Error", "text/plain", "", {}};
      }
      s->post([s, request, a] {
        finish_answer(request, *a, s->pacer_);
        g_object_unref(request);
      });
    });
  }

  // ---- the bridge ----
  // Only the bridge's own world can post here. Still, nothing of a message without the token is
  // read, and a text over the bound is dropped before it is converted or parsed.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (!jsc_value_is_object(value))
      return TRUE;
    auto given = string_member(value, "t", s->token_.size());
    // A message without the token gets no answer at all: the caller's promise never settles.
    if (!given || !bridge_token_matches(*given, s->token_))
      return TRUE;
    const platform::GObjectPtr<JSCValue> text(jsc_value_object_get_property(value, "m"));
    auto chars = js_string_length(text.get());
    if (!chars)
      return TRUE;
    if (*chars > kMaxMessageChars) {
      platform::logf("⚠️ bridge message of {} characters dropped (at most {})\n", *chars,
                     kMaxMessageChars);
      return TRUE;
    }
    auto kind = string_member(value, "k", 16);
    PostedMessage read =
        read_posted_message(*given, kind ? *kind : "", string_bytes(text.get()), s->token_);
    JSCContext* ctx = jsc_value_get_context(value);
    if (read.error) {
      JSCValue* v = jsc_value_new_string(ctx, error_envelope(*read.error).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    if (!read.message)
      return TRUE;
    BridgeMessage& msg = *read.message;
    if (msg.kind == BridgeMessage::Kind::Loaded)
      platform::log_line("→ page loaded\n");
    if (msg.kind != BridgeMessage::Kind::Invoke) {
      if (msg.kind == BridgeMessage::Kind::Window)
        s->window_op(msg);
      JSCValue* v = jsc_value_new_string(ctx, R"({"ok":true,"value":null})");
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    s->invoke(std::move(msg), ctx, reply);
    return TRUE;
  }

  // ---- a work's saves ----
  // Only the saves world posts here, and only the program's own script runs in it: its frame's
  // address, a line break, the change as the page gave it. Taken here and now, on the main loop,
  // before anything the page asks for next (a page, its seed script) is answered.
  static void on_work_change(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!s->config_.work_changes || v == nullptr || !jsc_value_is_string(v))
      return;
    const std::string text = string_bytes(v);
    const size_t cut = text.find('\n');
    if (cut == std::string::npos)
      return;
    auto file = asset_uri_path(std::string_view(text).substr(0, cut));
    if (!file)
      return;
    s->config_.work_changes(*file, std::string_view(text).substr(cut + 1));
  }

  void invoke(BridgeMessage msg, JSCContext* ctx, WebKitScriptMessageReply* reply) {
    struct Pending {
      JSCContext* ctx;
      WebKitScriptMessageReply* reply;
      std::atomic<bool> answered{false};
    };
    auto* pending =
        new Pending{JSC_CONTEXT(g_object_ref(ctx)), webkit_script_message_reply_ref(reply)};
    Reply answer = [this, pending](bool ok, std::string json) {
      if (pending->answered.exchange(true))
        return;
      std::string env = ok ? ok_envelope(json) : error_envelope(json);
      // One JSON text, parsed by the page: WebKit's conversion of an object between processes
      // keeps no member order.
      post([pending, env = std::move(env)] {
        JSCValue* v = jsc_value_new_string(pending->ctx, env.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->ctx);
        delete pending;
      });
    };
    const std::string name = msg.command;
    bool known = handler_ && handler_(msg.command, std::move(msg.args), answer);
    if (!known)
      answer(false, Json("Command " + name + " not found").dump());
  }

  void window_op(const BridgeMessage& m) {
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
                                   static_cast<gint>(press_.x_root),
                                   static_cast<gint>(press_.y_root), press_.time);
      }
    }
  }

  void toggle_maximize() {
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }

  // ---- the navigation lock and the opener ----
  static void open_externally(const char* uri) {
    if (uri == nullptr || !opener_allows(uri)) {
      platform::logf("⚠️ refused to open {}", uri != nullptr ? uri : "(none)");
      return;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
      platform::logf("⚠️ opening {} failed: {}", uri, err != nullptr ? err->message : "?");
      if (err != nullptr)
        g_error_free(err);
    }
  }

  // Any frame of the view: the app page's own never goes to an asset page, so every one that
  // does is the work frame or a frame inside it.
  bool frame_may_load(std::string_view uri) const {
    return !config_.frame_pages || frame_navigation_allowed(uri, config_.frame_pages->shown());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      std::string_view u = uri != nullptr ? uri : "";
      const guint mods = webkit_navigation_action_get_modifiers(nav);
      // A modifier click does not say which frame it came from: a work's frame could use it to
      // reach the desktop's handler. The app's own page sends its links through the bridge.
      if (webkit_navigation_action_get_navigation_type(nav) ==
              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_META_MASK)) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!navigation_scheme_known(u)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      auto* shell = static_cast<GtkShell*>(self);
      if (!shell->frame_may_load(u)) {
        platform::logf("⚠️ refused a frame's way out of the shown work: {}", u.substr(0, 200));
        // The app page asks again for its work at the next chance, rather than show nothing.
        static_cast<GtkShell*>(self)->emit("work_frame_refused", Json{{"uri", u.substr(0, 4096)}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_externally(webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto [frame, uri] = response_target(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      auto* shell = static_cast<GtkShell*>(self);
      if (!navigation_allowed(frame, uri) ||
          (frame == FrameKind::Sub && !shell->frame_may_load(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      shell->document_served(frame, uri);
      return FALSE;
    }
    default:
      return FALSE;
    }
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (e->type == GDK_BUTTON_PRESS)
      s->press_ = {true, e->button, e->x_root, e->y_root, e->time};
    return FALSE; // the page gets the press as usual
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<GtkShell*>(self)->press_.down = false;
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (!(s->close_ && s->close_()))
      s->close_window();
    return TRUE;
  }

  // Every way out comes here. The frames are sent to a blank page first, so that the work's
  // page is unloaded as on any navigation and its handlers save what they save; the window goes
  // once the frames are blank (what the page saved arrived before that answer), or after the
  // bound.
  void close_window() {
    if (window_ == nullptr || destroyed_ || closing_)
      return;
    closing_ = true;
    if (work_dialog_) // the page can let go only once answered
      work_dialog_->dismiss();
    static const std::string body =
        "await Promise.all(Array.from(document.querySelectorAll('iframe'), (f) => new "
        "Promise((done) => { f.addEventListener('load', done, { once: true }); try { "
        "f.contentWindow.location.replace('about:blank'); } catch (e) { done(); } })));";
    static const std::string world(kBridgeWorld);
    BoundedWait::start(destroyed_ ? nullptr : view_, body.c_str(), nullptr, world.c_str(),
                       kLetGoBound, "the closing window lets go of the work",
                       [this] { destroy_window(); });
  }

  void destroy_window() {
    if (window_ == nullptr || destroyed_)
      return;
    destroyed_ = true;
    watchdog_.stop();
    gtk_widget_destroy(GTK_WIDGET(window_));
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    s->destroyed_ = true;
    s->watchdog_.stop();
    s->view_ = nullptr;
    s->window_ = nullptr;
    gtk_main_quit();
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s->config_.name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), s);
  }

  // A page that is gone can never answer close_request: without a reload the window could not
  // be closed any more. Only the window's own destruction ends the process for good. However the
  // page was lost (the watchdog, a kill from outside, the out-of-memory killer, WebKit's memory
  // limit), the same recovery runs: the work on the stage may be what took it down, and a page
  // brought back must neither find a turn still running nor put a work on the stage by itself.
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (s->destroyed_ || s->closing_) // closing: nothing is brought back, the wait ends by itself
      return;
    const bool hung = std::exchange(s->hung_, false);
    s->watchdog_.page_gone();
    if (s->work_dialog_) // nothing waits for its answer any more
      s->work_dialog_->dismiss();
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

  std::string first_address() const {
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

  void load_page(const std::string& uri) {
    if (view_ == nullptr || destroyed_)
      return;
    frame_page_.clear();
    webkit_web_view_load_uri(view_, uri.c_str());
    watchdog_.start(WatchClock::now());
  }

  // ---- the watchdog ----
  // A frame's document: the last work page shown in the frame. A new app page has none yet.
  void document_served(FrameKind frame, std::string_view uri) {
    if (frame == FrameKind::Main) {
      frame_page_.clear();
      if (config_.frame_pages) // the new app page shows its own work when it has one
        config_.frame_pages->show(std::nullopt);
      return;
    }
    if (!uri.starts_with("asset:"))
      return;
    frame_page_ = uri;
    // The child's choice holds for the work on the stage, whose pages and the sub-pages framed
    // inside them are one voice: a sub-page loaded again must not undo it. The page a turn
    // wrote, known by the very address the app page gave it, ends it unless its file is as the
    // frame last had it.
    const auto shown = config_.frame_pages ? config_.frame_pages->shown() : std::nullopt;
    const bool written = config_.frame_pages && config_.frame_pages->take_written(uri);
    const auto file = asset_uri_path(uri);
    const bool stopped = flood_.stopped();
    flood_.page_shown(shown ? shown->spelled.string() : std::string(uri), file ? *file : uri,
                      file_version(file), written);
    if (stopped && !flood_.stopped())
      platform::logf("→ the work's dialogs show again: {}", uri.substr(0, 200));
    ask_page_locale();
  }

  std::optional<std::filesystem::path> frame_file() const {
    if (auto p = asset_uri_path(frame_page_))
      return std::filesystem::path(*p);
    return std::nullopt;
  }

  static gboolean on_watch_tick(gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (s->destroyed_ || s->view_ == nullptr)
      return G_SOURCE_REMOVE;
    const auto now = WatchClock::now();
    switch (s->watchdog_.tick(now, s->dialog_open())) {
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

  // WebKit draws a before-unload question as a child of the view and removes it once answered;
  // the program draws the work's other dialogs. The page waits on either meanwhile.
  bool dialog_open() const {
    if (work_dialog_)
      return true;
    bool open = false;
    gtk_container_forall(
        GTK_CONTAINER(view_),
        +[](GtkWidget* w, gpointer found) {
          if (std::string_view(G_OBJECT_TYPE_NAME(w)) == "WebKitScriptDialogImpl")
            *static_cast<bool*>(found) = true;
        },
        &open);
    return open;
  }

  // The app page has dialogs of its own: every native one comes from the work in the frame.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      // Closing, or the child stopped the page's dialogs: the work cannot stay put (its
      // pagehide handler still runs).
      if (!s->closing_ && !s->flood_.stopped())
        return FALSE; // shown by WebKit
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
    const auto verdict = s->flood_.on_dialog(WatchClock::now());
    // One at a time: WebKit asks for no other while one waits, and none once the window goes.
    if (verdict == DialogFlood::Verdict::Answer || s->work_dialog_ || s->closing_ ||
        s->window_ == nullptr) {
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
        webkit_script_dialog_prompt_set_text(dialog, "");
      return TRUE;
    }
    s->work_dialog_ =
        WorkDialog::show(s->window_, dialog, s->work_dialog_title(),
                         work_dialog_texts(s->page_locale_), verdict == DialogFlood::Verdict::Offer,
                         // At once, before a loop's next dialog can ask: the dialog touches nothing
                         // of itself after this, so it may go here.
                         [s](bool stop) { s->work_dialog_closed(stop); });
    return TRUE;
  }

  void work_dialog_closed(bool stop) {
    work_dialog_.reset();
    const bool stopped = flood_.closed(WatchClock::now(), stop);
    ask_page_locale(); // the child may have changed it since
    if (!stopped)
      return;
    platform::logf("⚠️ the child stopped the work's dialogs: answering them at once ({})",
                   frame_page_.empty() ? "none" : frame_page_);
    if (stuck_)
      stuck_(StuckWork{StuckWork::Kind::Dialogs, frame_file()}, [](std::string) {});
  }

  // The work's folder names its dialogs, as a browser names the site.
  std::string work_dialog_title() const {
    if (auto file = frame_file(); file && file->has_parent_path())
      if (auto name = file->parent_path().filename().string(); !name.empty())
        return name;
    return config_.window.title;
  }

  // The page's language, for the program's own dialogs over it: asked while the page can
  // answer (a dialog holds its thread).
  void ask_page_locale() {
    if (view_ == nullptr || destroyed_)
      return;
    static const std::string world(kBridgeWorld);
    webkit_web_view_evaluate_javascript(
        view_, "document.documentElement.lang", -1, world.c_str(), nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer self) {
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (v == nullptr)
            return;
          if (jsc_value_is_string(v)) {
            const platform::GCharPtr lang(jsc_value_to_string(v));
            if (lang && *lang != '\0')
              static_cast<GtkShell*>(self)->page_locale_ = std::string(page_locale(lang.get()));
          }
          g_object_unref(v);
        },
        this);
  }

  // The driver closes its browsing context at the end of a session.
  static void on_view_close(WebKitWebView*, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (s->config_.automation)
      s->request_destroy();
  }

  void set_icons(GtkWindow* window) {
    GList* list = nullptr;
    for (const Icon& icon : config_.icons) {
      if (icon.size <= 0 || icon.rgba.size() != static_cast<size_t>(icon.size * icon.size * 4))
        continue;
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                icon.size, icon.size * 4);
      g_bytes_unref(bytes);
      list = g_list_append(list, pb);
    }
    if (list != nullptr)
      gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
  }

  // The steps of run(), in order.
  platform::GObjectPtr<WebKitWebContext> make_context();
  platform::GObjectPtr<WebKitUserContentManager> make_content_manager();
  WebKitWebView* make_view(WebKitWebContext* ctx, WebKitUserContentManager* ucm);
  GtkWindow* make_window();

  InvokeHandler handler_;
  std::function<void()> setup_;
  std::function<bool()> close_;
  StuckHook stuck_;
  ShellConfig config_;
  std::string token_;
  platform::GObjectPtr<WebKitWebContext> context_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false; // GTK thread only
  bool closing_ = false;   // the window is letting go of the work before it goes
  // The watchdog and what it knows, GTK thread only.
  PageWatchdog watchdog_;
  DialogFlood flood_;
  std::unique_ptr<WorkDialog> work_dialog_; // the work's dialog on the screen
  std::string page_locale_;                 // the app page's language
  std::string frame_page_;                  // the address of the frame's last work page
  bool hung_ = false;                       // the watchdog ended the web process
  struct Press {
    bool down = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
  // A round trip through the web process: it has taken everything handed to it before. Run in
  // a world of its own, out of the page's reach.
  void ping_web_process(std::function<void()> answered) {
    auto* done = new std::function<void()>(std::move(answered));
    // Either way the answer runs once and is freed.
    static constexpr GSourceOnceFunc call = [](gpointer p) {
      std::unique_ptr<std::function<void()>> d(static_cast<std::function<void()>*>(p));
      (*d)();
    };
    if (view_ == nullptr || destroyed_) {
      g_idle_add_once(call, done);
      return;
    }
    webkit_web_view_evaluate_javascript(
        view_, "0", -1, "pebblix-pace", nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer p) {
          // An error (no page, a page in a hang that was ended) answers too.
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                       result, nullptr))
            g_object_unref(v);
          call(p);
        },
        done);
  }

  MainQueue queue_{nullptr, [this](EventBatch b) { deliver(std::move(b)); }};
  AssetPacer pacer_{
      [this](std::function<void()> answered) { ping_web_process(std::move(answered)); }};
  BackgroundWorker assets_;
};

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
    page_locale_ = first_page_locale(names); // until the page says its own
  }
  context_ = make_context();
  const platform::GObjectPtr<WebKitUserContentManager> content = make_content_manager();
  view_ = make_view(context_.get(), content.get());
  window_ = make_window();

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

// The two schemes, local storage on disk (the page's stored settings survive a restart), the
// user's languages, and the driver's access when automated.
platform::GObjectPtr<WebKitWebContext> GtkShell::make_context() {
  const std::string data_dir = data_dir_for(config_.identifier);
  const std::string cache_dir = cache_dir_for(config_.identifier);
  const platform::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // Nothing the window shows needs the network (the relay is the program's own client): a
  // work's request that slips past its policy is refused all the same.
  if (!refuse_network(data.get()))
    platform::log_line("⚠️ web view: no refusing proxy, a work's stray request may leave\n");
  platform::GObjectPtr<WebKitWebContext> owned(
      webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* ctx = owned.get();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_preferred_languages(ctx);
  webkit_web_context_register_uri_scheme(ctx, "pebblix", &GtkShell::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", &GtkShell::on_asset_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {"pebblix", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return owned;
}

// The bridge: its script and the message handler that answers it in a world of their own, and
// the page's side of it in the page's world, both in the top frame only.
platform::GObjectPtr<WebKitUserContentManager> GtkShell::make_content_manager() {
  platform::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  const std::string world(kBridgeWorld);
  const std::string script = bridge_script(token_);
  const std::string page = page_bridge_script();
  for (WebKitUserScript* us :
       {webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                         nullptr, nullptr),
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
  }
  // A work's pages, never the app's: only asset addresses are a work's.
  static const gchar* const kWorkPages[] = {"asset://localhost/*", nullptr};
  for (const std::string& frame_script : config_.frame_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorkPages, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
  }
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), handler.c_str(),
                                                                         world.c_str());
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm.get(), signal.c_str(), G_CALLBACK(on_message), this);
  // A work's saves: the saves world in every frame of its pages, and its handler, which no
  // other world has.
  if (config_.work_changes && !config_.work_change_event.empty()) {
    const std::string saves(kSavesWorld);
    const std::string listens = saves_world_script(config_.work_change_event, kMaxWorkChangeChars);
    WebKitUserScript* us = webkit_user_script_new_for_world(
        listens.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, saves.c_str(), kWorkPages, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
    const std::string name(kSavesHandler);
    g_signal_connect(ucm.get(), ("script-message-received::" + name).c_str(),
                     G_CALLBACK(on_work_change), this);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm.get(), name.c_str(),
                                                                         saves.c_str());
  }
  return ucm;
}

// The view holds its own references to the context and the content manager.
WebKitWebView* GtkShell::make_view(WebKitWebContext* ctx, WebKitUserContentManager* ucm) {
  const platform::GObjectPtr<WebKitSettings> settings(webkit_settings_new());
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // A work's page that names no charset is UTF-8, as everything the program writes is.
  webkit_settings_set_default_charset(settings.get(), "UTF-8");
  disable_link_lookahead(settings.get());

  // A game's sounds come from its loop too (a hit, a win), not only from the click that began
  // it: a work plays its sounds as a browser lets a page the child has used.
  const platform::GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                   "settings", settings.get(), "website-policies", policies.get(),
                   "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  return view;
}

// The window owns the view; GTK owns the window until it is destroyed.
GtkWindow* GtkShell::make_window() {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config_.window.title.c_str());
  gtk_window_set_role(window, config_.window.label.c_str());
  // Within the work area of the monitor it opens on: the one under the pointer, as window
  // managers place a new window.
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display); seat && gdk_seat_get_pointer(seat)) {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor)
    monitor = gdk_display_get_primary_monitor(display);
  if (monitor)
    gdk_monitor_get_workarea(monitor, &area);
  const WindowSize size = opening_size(config_.window, area.width, area.height);
  gtk_window_set_default_size(window, size.width, size.height);
  // The minimum belongs to the content: geometry hints would count the client-side frame too.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.window.min_width,
                              config_.window.min_height);
  // An empty title bar: client-side decorations without a visible bar keep the shadow and the
  // resize edges, and the page draws its own title bar.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  const platform::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(
      css.get(),
      "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; "
      "box-shadow: none; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(titlebar),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_titlebar(window, titlebar);
  set_icons(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  return window;
}

} // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv))
    return std::unexpected("cannot open display");
  return std::make_unique<GtkShell>();
}

} // namespace pebblix::shell
