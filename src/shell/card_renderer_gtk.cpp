#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "shell/asset_pacer.hpp"
#include "shell/asset_stream.hpp"
#include "shell/background_worker.hpp"
#include "shell/card_pages.hpp"
#include "shell/card_renderer.hpp"
#include "shell/languages.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/offline_web.hpp"
#include "shell/page_calls_gtk.hpp"
#include "shell/scheme_gtk.hpp"

namespace pebblix::shell {
namespace {

using Shot = std::expected<std::string, std::string>;

// How long a caller waits past the deadline for the main loop to have ended the view itself.
constexpr auto kGrace = std::chrono::seconds(3);

std::string timeout_text(std::chrono::milliseconds deadline) {
  return fmt::format("超时 {}s, 已终止",
                     std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

// Runs `task` on the GTK main loop. An idle source, never a direct call: a worker thread could
// otherwise acquire the idle default context and run GTK code itself.
void post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The picture as a PNG of exactly width x height (a scaled display gives a larger snapshot).
Shot png_of(cairo_surface_t* shot, int width, int height) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(out);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, shot, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(
      out,
      +[](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(out);
  if (st != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("截图失败: ") + cairo_status_to_string(st));
  return png;
}

// The caller's side of one screenshot: set once, from the main loop.
struct Outcome {
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<Shot> result;
  void set(Shot r) {
    {
      std::lock_guard l(m);
      if (result)
        return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

struct Request {
  std::string address; // what the view loads
  std::string card;    // the card page's text, served under `address`
  int width = 0, height = 0;
  std::chrono::milliseconds deadline{0};
};

} // namespace

// Everything below is touched on the GTK thread only, but for the fields set at construction.
struct CardRenderer::Impl : std::enable_shared_from_this<Impl> {
  struct Run {
    Impl* owner = nullptr;
    uint64_t id = 0;
    Request req;
    std::shared_ptr<Outcome> out;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GCancellable* cancel = nullptr;
    guint deadline_timer = 0, budget_timer = 0, settle_timer = 0, frames_timer = 0;
    bool settling = false;   // the page has loaded (or ran out of its load budget)
    bool frames_ran = false; // two animation frames have run since
    bool snapping = false;
    bool done = false;
  };

  Impl(std::vector<std::filesystem::path> scope, AssetHook hook, ShotTimes times)
      : scope(std::move(scope)), hook(std::move(hook)), times(times) {}

  const std::vector<std::filesystem::path> scope;
  const AssetHook hook;
  const ShotTimes times;
  std::atomic<uint64_t> next_id{1};

  // Made on first use and kept for the program's life, like the window's.
  WebKitWebContext* context = nullptr;
  std::map<uint64_t, std::shared_ptr<Run>> runs;
  WebKitWebView* pace_view = nullptr; // the view whose process the asset answers pace against
  AssetPacer pacer{
      [this](std::function<void()> answered) { ping_web_process(pace_view, std::move(answered)); }};
  BackgroundWorker files;

  Shot shoot(Request req, std::stop_token stop);
  void start(uint64_t id, Request req, std::shared_ptr<Outcome> out);
  void finish(const std::shared_ptr<Run>& run, Shot result);
  void abandon(uint64_t id, std::string reason);
  void settle(const std::shared_ptr<Run>& run, bool loaded);
  void settled(const std::shared_ptr<Run>& run);
  void snap(const std::shared_ptr<Run>& run);
  std::shared_ptr<Run> find(uint64_t id) {
    auto it = runs.find(id);
    return it == runs.end() ? nullptr : it->second;
  }
  [[nodiscard]] bool ensure_context();
  WebKitWebView* make_view(Run& run);

  static void on_asset(WebKitURISchemeRequest* request, gpointer self);
  static void on_card(WebKitURISchemeRequest* request, gpointer self);
};

namespace {

using Impl = CardRenderer::Impl;
using Run = Impl::Run;

// Signal data: the run, alive while it is in the renderer's table (handlers are disconnected
// before it leaves).
Run* run_of(gpointer p) {
  return static_cast<Run*>(p);
}

gboolean refuse_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Answered at once: cancel, no text (a prompt gives null).
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
  case WEBKIT_SCRIPT_DIALOG_CONFIRM:
  case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    break;
  default:
    break;
  }
  return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean refuse_authentication(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean handled(WebKitWebView*, gpointer) {
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  const std::string& page = run_of(data)->req.address;
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    const std::string_view u = navigation_target(decision).uri;
    // The frame is not known yet: the response below holds each kind to its own rule.
    if (card_navigation_allowed(FrameKind::Main, u, page) ||
        card_navigation_allowed(FrameKind::Sub, u, page))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    auto [frame, uri] = response_target(rd);
    // What the view cannot show it would download: nothing leaves it.
    if (!card_navigation_allowed(frame, uri, page) ||
        !webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  default: // a new window: none
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

} // namespace

bool Impl::ensure_context() {
  if (context != nullptr)
    return true;
  // Every request that reaches the network layer, whatever let it through, goes to a proxy that
  // refuses it: nothing of a card leaves the machine, and no name is looked up for it.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  if (!refuse_network(data)) {
    g_object_unref(data);
    return false;
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_preferred_languages(context);
  // The context outlives every request; the renderer may not, so requests find it weakly.
  auto* weak = new std::weak_ptr<Impl>(weak_from_this());
  auto drop = +[](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); };
  webkit_web_context_register_uri_scheme(context, "asset", &Impl::on_asset, weak, drop);
  const std::string card_scheme(kCardScheme);
  webkit_web_context_register_uri_scheme(context, card_scheme.c_str(), &Impl::on_card,
                                         new std::weak_ptr<Impl>(weak_from_this()), drop);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"asset", card_scheme.c_str()})
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "asset");
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);
  return true;
}

void Impl::on_asset(WebKitURISchemeRequest* request, gpointer data) {
  std::shared_ptr<Impl> self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!self) {
    finish_not_found(request);
    return;
  }
  g_object_ref(request);
  // Files are opened on the worker, as the window's scheme does: a FIFO never holds the loop.
  self->files.post([self, request, ask = asset_ask(request)](std::stop_token) {
    auto a = std::make_shared<AssetAnswer>(answer_asset(ask, self->scope, &self->hook));
    post([self, request, a] {
      finish_answer(request, *a, self->pacer);
      g_object_unref(request);
    });
  });
}

void Impl::on_card(WebKitURISchemeRequest* request, gpointer data) {
  std::shared_ptr<Impl> self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto id = card_page_id(path != nullptr ? path : "");
  std::shared_ptr<Run> run = self && id ? self->find(*id) : nullptr;
  if (!run || run->done || run->req.card.empty()) {
    finish_not_found(request);
    return;
  }
  const std::string& html = run->req.card;
  GBytes* bytes = g_bytes_new(html.data(), html.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_stream(request, 200, "OK", "text/html", stream, static_cast<gint64>(html.size()),
                {{"Content-Security-Policy", std::string(kCardPagePolicy)}});
}

WebKitWebView* Impl::make_view(Run& run) {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_fullscreen(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(s, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  // As the window reads a page that names no charset.
  webkit_settings_set_default_charset(s, "UTF-8");
  disable_link_lookahead(s);
  // A content manager of its own: no bridge, no script of the program's.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, "settings", s, nullptr));
  g_object_unref(ucm);
  g_object_unref(s);
  webkit_web_view_set_is_muted(view, TRUE);
  Run* r = &run;
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), r);
  g_signal_connect(view, "script-dialog", G_CALLBACK(refuse_dialog), r);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), r);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(refuse_file_chooser), r);
  g_signal_connect(view, "authenticate", G_CALLBACK(refuse_authentication), r);
  g_signal_connect(
      view, "print",
      G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean { return TRUE; }),
      r);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(handled), r);
  g_signal_connect(
      view, "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification*, gpointer) -> gboolean { return TRUE; }),
      r);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   r);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     Run* run = run_of(data);
                     if (event != WEBKIT_LOAD_FINISHED)
                       return;
                     Impl* self = run->owner;
                     if (auto held = self->find(run->id))
                       self->settle(held, true);
                   }),
                   r);
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
            // A navigation the lock refused leaves the page as it was.
            if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR,
                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
              return TRUE;
            Run* run = run_of(data);
            Impl* self = run->owner;
            if (auto held = self->find(run->id))
              self->finish(held, std::unexpected(std::string("加载失败: ") +
                                                 (error != nullptr ? error->message : "?")));
            return TRUE;
          }),
      r);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        Run* run = run_of(data);
        Impl* self = run->owner;
        if (auto held = self->find(run->id))
          self->finish(
              held, std::unexpected(std::string(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                    ? "web 进程内存超限, 已结束"
                                                    : "web 进程意外结束")));
      }),
      r);
  return view;
}

void Impl::start(uint64_t id, Request req, std::shared_ptr<Outcome> out) {
  if (!ensure_context()) {
    out->set(std::unexpected(std::string("无法为截图断开网络")));
    return;
  }
  auto run = std::make_shared<Run>();
  run->owner = this;
  run->id = id;
  run->req = std::move(req);
  run->out = std::move(out);
  runs.emplace(id, run);
  run->cancel = g_cancellable_new();
  run->view = make_view(*run);
  run->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(run->window), run->req.width, run->req.height);
  gtk_widget_set_size_request(GTK_WIDGET(run->view), run->req.width, run->req.height);
  gtk_container_add(GTK_CONTAINER(run->window), GTK_WIDGET(run->view));
  gtk_widget_show_all(run->window);
  pace_view = run->view;

  auto timer = [&](std::chrono::milliseconds after, GSourceFunc fn) {
    return g_timeout_add(static_cast<guint>(std::max<int64_t>(after.count(), 1)), fn, run.get());
  };
  run->deadline_timer = timer(
      run->req.deadline, +[](gpointer d) -> gboolean {
        Run* run = run_of(d);
        run->deadline_timer = 0;
        Impl* self = run->owner;
        if (auto held = self->find(run->id))
          self->finish(held, std::unexpected(timeout_text(run->req.deadline)));
        return G_SOURCE_REMOVE;
      });
  run->budget_timer = timer(
      times.load_budget, +[](gpointer d) -> gboolean {
        Run* run = run_of(d);
        run->budget_timer = 0;
        Impl* self = run->owner;
        if (auto held = self->find(run->id))
          self->settle(held, false);
        return G_SOURCE_REMOVE;
      });
  webkit_web_view_load_uri(run->view, run->req.address.c_str());
}

// A snapshot taken before the page has painted is blank (white, or the bare background of the
// view), and the load's end says nothing of painting; nor does a paint-timing entry, which a
// page of only a coloured background may never get. Two animation frames that have run after
// the load, asked for in a world of the program's own, do: the first frame's rendering is done
// once the second one's callbacks run (after its pictures are decoded). A page that never finished
// loading waits for them up to its deadline.
void Impl::settle(const std::shared_ptr<Run>& run, bool loaded) {
  if (run->done || run->settling)
    return;
  run->settling = true;
  if (run->budget_timer != 0) {
    g_source_remove(run->budget_timer);
    run->budget_timer = 0;
  }
  auto timer = [&](std::chrono::milliseconds after, GSourceFunc fn) {
    return g_timeout_add(static_cast<guint>(std::max<int64_t>(after.count(), 1)), fn, run.get());
  };
  run->settle_timer = timer(
      times.settle, +[](gpointer d) -> gboolean {
        Run* run = run_of(d);
        run->settle_timer = 0;
        Impl* self = run->owner;
        if (auto held = self->find(run->id))
          self->settled(held);
        return G_SOURCE_REMOVE;
      });
  if (loaded)
    run->frames_timer = timer(
        times.frames, +[](gpointer d) -> gboolean {
          Run* run = run_of(d);
          run->frames_timer = 0;
          Impl* self = run->owner;
          if (auto held = self->find(run->id))
            self->finish(
                held,
                std::unexpected(fmt::format(
                    "页面加载后 {}s 内没有画出两帧",
                    std::chrono::duration_cast<std::chrono::seconds>(self->times.frames).count())));
          return G_SOURCE_REMOVE;
        });
  // A picture is decoded apart from its load (the card's screenshot is one), and painted only
  // once decoded: the frames are counted from then.
  static constexpr const char* kTwoFrames =
      "await Promise.all(Array.prototype.map.call(document.images, function (i) {"
      "  return i.decode().catch(function () {});"
      "}));"
      "await new Promise(function (ran) {"
      "  requestAnimationFrame(function () { requestAnimationFrame(function () { ran(); }); });"
      "});"
      "return true;";
  webkit_web_view_call_async_javascript_function(
      run->view, kTwoFrames, -1, nullptr, "pebblix-shot", nullptr, run->cancel,
      +[](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::shared_ptr<Run>> held(static_cast<std::shared_ptr<Run>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &err);
        Run& run = **held;
        if (!run.done) {
          Impl* self = run.owner;
          if (v != nullptr) {
            run.frames_ran = true;
            self->settled(*held);
          } else {
            self->finish(*held, std::unexpected(std::string("页面没有画出来: ") +
                                                (err != nullptr ? err->message : "?")));
          }
        }
        if (v != nullptr)
          g_object_unref(v);
        if (err != nullptr)
          g_error_free(err);
      },
      new std::shared_ptr<Run>(run));
}

// The shot once the settle time is over and the frames have run, whichever comes last.
void Impl::settled(const std::shared_ptr<Run>& run) {
  if (!run->done && run->settle_timer == 0 && run->frames_ran)
    snap(run);
}

void Impl::snap(const std::shared_ptr<Run>& run) {
  if (run->done || run->snapping)
    return;
  run->snapping = true;
  for (guint* t : {&run->budget_timer, &run->settle_timer, &run->frames_timer})
    if (*t != 0) {
      g_source_remove(*t);
      *t = 0;
    }
  webkit_web_view_get_snapshot(
      run->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, run->cancel,
      +[](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::shared_ptr<Run>> held(static_cast<std::shared_ptr<Run>*>(p));
        GError* err = nullptr;
        cairo_surface_t* shot =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
        Run& run = **held;
        if (!run.done) {
          Impl* self = run.owner;
          if (shot != nullptr)
            self->finish(*held, png_of(shot, run.req.width, run.req.height));
          else
            self->finish(*held, std::unexpected(std::string("截图失败: ") +
                                                (err != nullptr ? err->message : "?")));
        }
        if (shot != nullptr)
          cairo_surface_destroy(shot);
        if (err != nullptr)
          g_error_free(err);
      },
      new std::shared_ptr<Run>(run));
}

// Ends the shot: its page's process is ended whatever the outcome (nothing of a work keeps
// running), and the window goes on a later turn of the loop, outside the view's own signals.
void Impl::finish(const std::shared_ptr<Run>& run, Shot result) {
  if (run->done)
    return;
  run->done = true;
  for (guint* t :
       {&run->deadline_timer, &run->budget_timer, &run->settle_timer, &run->frames_timer})
    if (*t != 0) {
      g_source_remove(*t);
      *t = 0;
    }
  g_cancellable_cancel(run->cancel);
  g_signal_handlers_disconnect_by_data(run->view, run.get());
  webkit_web_view_terminate_web_process(run->view);
  if (pace_view == run->view)
    pace_view = nullptr;
  run->out->set(std::move(result));
  post([self = shared_from_this(), run] {
    gtk_widget_destroy(run->window);
    g_object_unref(run->cancel);
    self->runs.erase(run->id);
  });
}

void Impl::abandon(uint64_t id, std::string reason) {
  if (auto run = find(id))
    finish(run, std::unexpected(std::move(reason)));
}

Shot Impl::shoot(Request req, std::stop_token stop) {
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected(std::string("不能在 GTK 线程上等截图"));
  const uint64_t id = next_id++;
  if (!req.card.empty())
    req.address = card_page_address(id);
  const auto until = std::chrono::steady_clock::now() + req.deadline + kGrace;
  const auto deadline = req.deadline;
  auto out = std::make_shared<Outcome>();
  post([self = shared_from_this(), id, req = std::move(req), out]() mutable {
    self->start(id, std::move(req), out);
  });
  {
    std::unique_lock l(out->m);
    if (out->cv.wait_until(l, stop, until, [&] { return out->result.has_value(); }))
      return std::move(*out->result);
  }
  // Stopped, or the loop never ended it: end it when the loop comes round, answer now.
  std::string reason = stop.stop_requested() ? "已取消" : timeout_text(deadline);
  post([self = shared_from_this(), id, reason] { self->abandon(id, reason); });
  return std::unexpected(reason);
}

CardRenderer::CardRenderer(std::vector<std::filesystem::path> asset_scope, AssetHook asset_hook,
                           ShotTimes times)
    : impl_(std::make_shared<Impl>(std::move(asset_scope), std::move(asset_hook), times)) {}

CardRenderer::~CardRenderer() = default;

void CardRenderer::end_all() {
  for (auto& [id, run] : impl_->runs)
    if (!run->done && run->view != nullptr)
      webkit_web_view_terminate_web_process(run->view);
}

std::expected<std::string, std::string> CardRenderer::work_page(const std::filesystem::path& page,
                                                                int width, int height,
                                                                std::chrono::milliseconds deadline,
                                                                std::stop_token stop) {
  return impl_->shoot({asset_address(page), "", width, height, deadline}, std::move(stop));
}

std::expected<std::string, std::string> CardRenderer::card_page(std::string html, int width,
                                                                int height,
                                                                std::chrono::milliseconds deadline,
                                                                std::stop_token stop) {
  return impl_->shoot({"", std::move(html), width, height, deadline}, std::move(stop));
}

} // namespace pebblix::shell
