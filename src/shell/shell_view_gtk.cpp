// The view and the window it lies in: the web context (the schemes, the stored data, the
// languages, the driver), the scripts and message handlers of the pages, the view's settings and
// signals, the window's size and frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/languages.hpp"
#include "shell/offline_web.hpp"
#include "shell/scheme_gtk.hpp"

namespace pebblix::shell {
namespace {

// A change of a work's saved values, in characters, at most: one at the store's limits, every
// character an escape, is far less.
constexpr size_t kMaxWorkChangeChars = size_t{1} << 20;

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

} // namespace

WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config_.name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), s);
}

void GtkShell::set_icons(GtkWindow* window) {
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

} // namespace pebblix::shell
