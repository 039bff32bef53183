// A bare GTK + WebKitGTK window that WebKitWebDriver can drive, showing a one-line page from a
// custom scheme: what the program's start-up is compared with. Links nothing of the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace {

WebKitWebView* view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "bench",
      [](WebKitURISchemeRequest* r, gpointer) {
        static const char page[] = "<p>bench</p>";
        GInputStream* s = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
        webkit_uri_scheme_request_finish(r, s, sizeof page - 1, "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                      "is-controlled-by-automation", TRUE, nullptr));
  // The driver closes its browsing context at the end of a session.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { std::_Exit(0); }),
                   nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
