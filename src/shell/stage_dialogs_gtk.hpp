#pragma once
// The dialogs of the work on the stage: each drawn by the program in the page's language, the
// way out of a loop of them offered, and the child's choice to stop them kept for that work.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/page_watchdog.hpp"
#include "shell/work_dialog_gtk.hpp"

namespace pebblix::shell {

class StageDialogs {
public:
  // Called on the GTK thread when the child has stopped the work's dialogs.
  explicit StageDialogs(std::function<void()> stopped) : stopped_(std::move(stopped)) {}

  // The window the dialogs stand over and the view whose frame asks for them, until they go; a
  // dialog without a page's folder to name it has `title`.
  void attach(GtkWindow* window, WebKitWebView* view, std::string title);
  void window_gone();
  // The language of the dialogs until the page says its own.
  void set_locale(std::string locale) { locale_ = std::move(locale); }

  // The frame was served a work's page, `uri`, of `work` (the work on the stage as its address
  // spells it, or the page's own address when none is); `written` when it is the page a turn
  // wrote, shown afresh.
  void page_shown(std::string_view uri, std::string_view work, bool written);
  // The script-dialog signal's answer for a dialog of the frame's page `page` (empty: none yet):
  // false lets WebKit draw it. `closing` when the window is letting go of the work.
  bool ask(WebKitScriptDialog* dialog, std::string_view page, bool closing);
  // The page waits on a dialog, the program's or WebKit's.
  bool open() const;
  // Answers the dialog on the screen as Cancel would: nothing waits for it any more.
  void dismiss();
  bool stopped() const { return flood_.stopped(); }

private:
  void closed(bool stop);
  // Asked while the page can answer (a dialog holds its thread).
  void ask_page_locale();

  std::function<void()> stopped_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string title_;
  std::string locale_;
  DialogFlood flood_;
  std::unique_ptr<WorkDialog> dialog_; // the one on the screen
};

} // namespace pebblix::shell
