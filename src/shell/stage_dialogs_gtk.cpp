#include "shell/stage_dialogs_gtk.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/gobject_ptr.hpp"
#include "platform/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/languages.hpp"

namespace pebblix::shell {
namespace {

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

} // namespace

void StageDialogs::attach(GtkWindow* window, WebKitWebView* view, std::string title) {
  window_ = window;
  view_ = view;
  title_ = std::move(title);
}

void StageDialogs::window_gone() {
  window_ = nullptr;
  view_ = nullptr;
}

void StageDialogs::page_shown(std::string_view uri, std::string_view work, bool written) {
  // The child's choice holds for the work on the stage, whose pages and the sub-pages framed
  // inside them are one voice: a sub-page loaded again must not undo it. The page a turn
  // wrote, known by the very address the app page gave it, ends it unless its file is as the
  // frame last had it.
  const auto file = asset_uri_path(uri);
  const bool was_stopped = flood_.stopped();
  flood_.page_shown(work, file ? *file : uri, file_version(file), written);
  if (was_stopped && !flood_.stopped())
    platform::logf("→ the work's dialogs show again: {}", uri.substr(0, 200));
  ask_page_locale();
}

bool StageDialogs::ask(WebKitScriptDialog* dialog, std::string_view page, bool closing) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Closing, or the child stopped the page's dialogs: the work cannot stay put (its
    // pagehide handler still runs).
    if (!closing && !flood_.stopped())
      return false; // shown by WebKit
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return true;
  }
  const auto verdict = flood_.on_dialog(WatchClock::now());
  // One at a time: WebKit asks for no other while one waits, and none once the window goes.
  if (verdict == DialogFlood::Verdict::Answer || dialog_ || closing || window_ == nullptr) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
      webkit_script_dialog_prompt_set_text(dialog, "");
    return true;
  }
  // The work's folder names its dialogs, as a browser names the site.
  std::string title = title_;
  if (auto file = asset_uri_path(page))
    if (auto name = std::filesystem::path(*file).parent_path().filename().string(); !name.empty())
      title = std::move(name);
  dialog_ = WorkDialog::show(window_, dialog, title, work_dialog_texts(locale_),
                             verdict == DialogFlood::Verdict::Offer,
                             // At once, before a loop's next dialog can ask: the dialog touches
                             // nothing of itself after this, so it may go here.
                             [this](bool stop) { closed(stop); });
  return true;
}

void StageDialogs::closed(bool stop) {
  dialog_.reset();
  const bool stopped = flood_.closed(WatchClock::now(), stop);
  ask_page_locale(); // the child may have changed it since
  if (stopped && stopped_)
    stopped_();
}

// WebKit draws a before-unload question as a child of the view and removes it once answered;
// the program draws the work's other dialogs.
bool StageDialogs::open() const {
  if (dialog_)
    return true;
  if (view_ == nullptr)
    return false;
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

void StageDialogs::dismiss() {
  if (dialog_)
    dialog_->dismiss();
}

void StageDialogs::ask_page_locale() {
  if (view_ == nullptr)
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
            static_cast<StageDialogs*>(self)->locale_ = std::string(page_locale(lang.get()));
        }
        g_object_unref(v);
      },
      this);
}

} // namespace pebblix::shell
