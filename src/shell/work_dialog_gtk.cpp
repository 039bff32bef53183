/*
 * Puts a script dialog of a page into a GTK window and carries the answer back to WebKit. Building
 * the window does not wait: control returns to the main loop, and a button, the window's
 * destruction, dismiss() or the destructor later leads into finish. That one function answers the
 * page, takes the window down and reports the stop choice. The held dialog reference marks the
 * state: once it is null the question is settled, and further calls do nothing.
 */
#include "shell/work_dialog_gtk.hpp"

#include <string>
#include <utility>

namespace pebblix::shell {

namespace {
// A page's long message scrolls rather than push the buttons off the screen.
constexpr int kMaxMessageHeight = 360;
} // namespace

std::unique_ptr<WorkDialog> WorkDialog::show(GtkWindow* parent, WebKitScriptDialog* dialog,
                                             std::string_view title, const WorkDialogTexts& texts,
                                             bool offer_stop, Done done) {
  // The constructor is private, out of reach of std::make_unique.
  std::unique_ptr<WorkDialog> d(new WorkDialog());
  // Holding a reference lets the answer come after the script-dialog handler has returned; without
  // it WebKit would close the dialog at that point.
  d->dialog_ = webkit_script_dialog_ref(dialog);
  d->done_ = std::move(done);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);

  GtkWidget* w = gtk_dialog_new();
  d->window_ = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, std::string(title).c_str());
  if (parent != nullptr) {
    gtk_window_set_transient_for(win, parent);
    gtk_window_set_destroy_with_parent(win, TRUE);
  }
  gtk_window_set_modal(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_resizable(win, FALSE);

  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(w));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 12);
  // The page's text, as text.
  GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(dialog));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Breaks inside a word too, so a long run without spaces cannot widen the window.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  // The area grows with its text up to the limit: a message 200 pixels high gets 200 and no scroll
  // bar, one of 900 gets 360 and scrolls.
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), kMaxMessageHeight);
  gtk_container_add(GTK_CONTAINER(scroll), label);
  gtk_box_pack_start(GTK_BOX(area), scroll, TRUE, TRUE, 0);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    d->entry_ = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(d->entry_), webkit_script_dialog_prompt_get_default_text(dialog));
    // Enter in the entry acts as the default button, set to OK below.
    gtk_entry_set_activates_default(GTK_ENTRY(d->entry_), TRUE);
    gtk_box_pack_start(GTK_BOX(area), d->entry_, FALSE, FALSE, 0);
  }
  // Without the offer stop_ stays null, which finish reads as not stopped.
  if (offer_stop) {
    d->stop_ = gtk_check_button_new_with_label(std::string(texts.stop_dialogs).c_str());
    gtk_box_pack_start(GTK_BOX(area), d->stop_, FALSE, FALSE, 0);
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
    gtk_dialog_add_button(GTK_DIALOG(w), std::string(texts.cancel).c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok =
      gtk_dialog_add_button(GTK_DIALOG(w), std::string(texts.ok).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  // The handlers keep the object's plain address, which stays the same when the unique_ptr is
  // handed to the caller.
  g_signal_connect(w, "response", G_CALLBACK(on_response), d.get());
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), d.get());
  gtk_widget_show_all(w);
  gtk_widget_grab_focus(d->entry_ != nullptr ? d->entry_ : ok);
  gtk_window_present(win);
  return d;
}

WorkDialog::~WorkDialog() {
  done_ = nullptr; // whoever destroys it no longer listens
  finish(false);
}

// A ticked stop box still counts here, as it does with the Cancel button.
void WorkDialog::dismiss() {
  finish(false);
}

void WorkDialog::on_response(GtkDialog*, gint response, gpointer self) {
  // Escape and the window's close button come as GTK_RESPONSE_DELETE_EVENT: a Cancel.
  static_cast<WorkDialog*>(self)->finish(response == GTK_RESPONSE_OK);
}

void WorkDialog::on_destroy(GtkWidget*, gpointer self) {
  // Gone with its parent: the page is answered as by a Cancel.
  auto* d = static_cast<WorkDialog*>(self);
  // GTK is already destroying these widgets, so finish must neither read them nor destroy the
  // window again; a ticked stop box is lost this way.
  d->window_ = nullptr;
  d->entry_ = nullptr;
  d->stop_ = nullptr;
  d->finish(false);
}

// The page's answer first, then the window goes, then `done` (which may destroy this object:
// nothing of it is touched after).
void WorkDialog::finish(bool ok) {
  if (dialog_ == nullptr)
    return;
  // Cleared before anything else, so a call that comes back in during the teardown returns at
  // once, and the reference is dropped only once.
  WebKitScriptDialog* dialog = std::exchange(dialog_, nullptr);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
  case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    webkit_script_dialog_confirm_set_confirmed(dialog, ok ? TRUE : FALSE);
    break;
  case WEBKIT_SCRIPT_DIALOG_PROMPT:
    if (ok && entry_ != nullptr) // a cancelled prompt answers null
      webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry_)));
    break;
  default:
    break;
  }
  // Read while the check button still exists: it goes with the window.
  const bool stop = stop_ != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(stop_));
  if (GtkWidget* w = std::exchange(window_, nullptr)) {
    // Disconnected first, so that destroying the window here does not run on_destroy.
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(w);
  }
  entry_ = nullptr;
  stop_ = nullptr;
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  // Moved to a local: the callback may delete this object, and the function must outlive its own
  // call.
  if (Done done = std::exchange(done_, nullptr))
    done(stop);
}

} // namespace pebblix::shell
