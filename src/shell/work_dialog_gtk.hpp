#pragma once
// A work's alert, confirm or prompt, drawn by the program rather than by WebKit, so that a dialog
// in quick succession can offer the child the way out of a loop (WebKit's own dialog has no room
// for it), in the page's language.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string_view>

#include "shell/languages.hpp"

namespace pebblix::shell {

class WorkDialog {
public:
  // Called once, when the dialog has been answered or closed and the page has its answer: with
  // whether the child chose to stop this page's dialogs.
  using Done = std::function<void(bool stop_dialogs)>;

  // Shows `dialog` (an alert, a confirm or a prompt), modal above `parent`; the page waits for
  // it until the child answers or dismiss() is called.
  static std::unique_ptr<WorkDialog> show(GtkWindow* parent, WebKitScriptDialog* dialog,
                                          std::string_view title, const WorkDialogTexts& texts,
                                          bool offer_stop, Done done);
  ~WorkDialog();
  WorkDialog(const WorkDialog&) = delete;
  WorkDialog& operator=(const WorkDialog&) = delete;

  // Answers as the child's Cancel would (an alert is closed); `done` runs.
  void dismiss();
  // The top-level window, for the driver and for tests that look for it.
  GtkWidget* window() const { return window_; }

private:
  WorkDialog() = default;
  void finish(bool ok);
  static void on_response(GtkDialog*, gint response, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  WebKitScriptDialog* dialog_ = nullptr; // our reference, until finish
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* stop_ = nullptr;
  Done done_;
};

} // namespace pebblix::shell
