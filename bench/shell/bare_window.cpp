// A bare GTK + WebKitGTK window, the program's start-up's yardstick. Links nothing of the program.
//   bare_window [--automation] : a one-line page that WebKitWebDriver can drive
//   bare_window --message      : a page whose one script posts a message; "bare: message" on
//                                stderr when it arrives, then the process ends
//   bare_window [--automation] --page=<file> : that file as the page, for the driver
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* page = "<p>bench</p>";
std::string page_file;

void serve_page(WebKitURISchemeRequest* r, gpointer) {
  const gsize size = std::strlen(page);
  GInputStream* s = g_memory_input_stream_new_from_data(page, static_cast<gssize>(size), nullptr);
  webkit_uri_scheme_request_finish(r, s, static_cast<gint64>(size), "text/html");
  g_object_unref(s);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::fputs("bare: message\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

} // namespace

int main(int argc, char** argv) {
  const bool message = argc > 1 && std::strcmp(argv[1], "--message") == 0;
  for (int i = 1; i < argc; ++i) {
    gchar* text = nullptr;
    if (std::strncmp(argv[i], "--page=", 7) == 0 &&
        g_file_get_contents(argv[i] + 7, &text, nullptr, nullptr)) {
      page_file = text;
      page = page_file.c_str();
      g_free(text);
    }
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bench", serve_page, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (message) {
    page = "<script>webkit.messageHandlers.m.postMessage(1)</script>";
    webkit_user_content_manager_register_script_message_handler(ucm, "m");
    g_signal_connect(ucm, "script-message-received::m", G_CALLBACK(on_message), nullptr);
  }
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                   ucm, "is-controlled-by-automation", !message, nullptr));
  if (!message) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), view);
    // The driver closes its browsing context at the end of a session.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { std::_Exit(0); }),
                     nullptr);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 1;
}
