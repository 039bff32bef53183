#pragma once
// The shell's window, for the files that make it up (not for the rest of the program, which
// knows it as a Shell): the window's life and its events (shell_gtk.cpp), the view and its
// schemes' registration (shell_view_gtk.cpp), what pages ask of the program: app files, a work's
// files, the bridge's commands, a work's saves (shell_pages_gtk.cpp), where a frame may go and
// which work page it shows and its dialogs (shell_frame_gtk.cpp), and the watchdog of the page's
// thread (shell_watch_gtk.cpp). GTK thread only, but for what says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject_ptr.hpp"
#include "shell/asset_pacer.hpp"
#include "shell/background_worker.hpp"
#include "shell/bridge.hpp"
#include "shell/main_queue.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_watchdog.hpp"
#include "shell/shell.hpp"
#include "shell/stage_dialogs_gtk.hpp"

namespace pebblix::shell {

inline constexpr std::string_view kAppRoot = "pebblix://localhost/";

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
  void present() override;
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
  void deliver(EventBatch batch);

  // ---- the window's life (shell_gtk.cpp) ----
  std::string first_address() const;
  void load_page(const std::string& uri);
  void window_op(const BridgeMessage& m);
  void toggle_maximize();
  void close_window();
  void destroy_window();
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

  // ---- the view, in the steps of run() (shell_view_gtk.cpp) ----
  platform::GObjectPtr<WebKitWebContext> make_context();
  platform::GObjectPtr<WebKitUserContentManager> make_content_manager();
  WebKitWebView* make_view(WebKitWebContext* ctx, WebKitUserContentManager* ucm);
  GtkWindow* make_window();
  void set_icons(GtkWindow* window);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  // ---- what the pages ask (shell_pages_gtk.cpp) ----
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_work_change(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer self);
  void invoke(BridgeMessage msg, JSCContext* ctx, WebKitScriptMessageReply* reply);

  // ---- the frame (shell_frame_gtk.cpp) ----
  static void open_externally(const char* uri);
  bool frame_may_load(std::string_view uri) const;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  void document_served(FrameKind frame, std::string_view uri);
  std::optional<std::filesystem::path> frame_file() const;
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  void dialogs_stopped();

  // ---- the watchdog (shell_watch_gtk.cpp) ----
  static gboolean on_watch_tick(gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self);
  void ping_web_process(std::function<void()> answered);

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
  StageDialogs dialogs_{[this] { dialogs_stopped(); }};
  std::string frame_page_; // the address of the frame's last work page
  bool hung_ = false;      // the watchdog ended the web process
  struct Press {
    bool down = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;

  MainQueue queue_{nullptr, [this](EventBatch b) { deliver(std::move(b)); }};
  AssetPacer pacer_{
      [this](std::function<void()> answered) { ping_web_process(std::move(answered)); }};
  BackgroundWorker assets_;
};

} // namespace pebblix::shell
