// A bare GTK + WebKitGTK view, the yardstick of a large work's opening. Links nothing of the
// program.
//   kv_bare_view <url> <loads>
// Loads <url> that many times, one after the other; its page posts performance.now() to the
// message handler "m" at the end of its script: "load <ms>" on stdout for each. Then
// "web_hwm_kb <kB>", the peak resident memory of its web process, and the process ends.
#include <dirent.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

int loads_left = 1;

// Every process below this one (the web process may run under a sandbox's helper).
std::set<int> descendants() {
  std::set<int> out{static_cast<int>(::getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
      return out;
    while (dirent* e = ::readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || out.contains(pid))
        continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos)
        continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (out.contains(ppid)) {
        out.insert(pid);
        grew = true;
      }
    }
    ::closedir(proc);
  }
  return out;
}

long web_process_hwm_kb() {
  long most = 0;
  for (int pid : descendants()) {
    char exe[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::readlink(link.c_str(), exe, sizeof exe - 1) <= 0 ||
        std::strstr(exe, "WebKitWebProcess") == nullptr)
      continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:"))
        most = std::max(most, std::atol(line.c_str() + 6));
  }
  return most;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer view) {
  const double ms = jsc_value_to_double(webkit_javascript_result_get_js_value(r));
  std::printf("load %.1f\n", ms);
  std::fflush(stdout);
  if (--loads_left > 0) {
    webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(view));
    return;
  }
  std::printf("web_hwm_kb %ld\n", web_process_hwm_kb());
  std::fflush(stdout);
  std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fputs("usage: kv_bare_view <url> [loads]\n", stderr);
    return 2;
  }
  loads_left = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "m");
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_signal_connect(ucm, "script-message-received::m", G_CALLBACK(on_message), view);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 1;
}
