/*
 * Puts up the GTK windows of a start that has failed or is still waiting: modal error dialogs, and
 * a small splash window with a spinner. Both dialogs take their sentences by system_locale() and
 * go through show(), which blocks until the dialog is closed. The waiting window is built in its
 * constructor, handles events in run() and goes in its destructor, while end() may come from
 * another thread and reaches run() only as a source queued on the default main context.
 */
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/fatal_dialog.hpp"
#include "shell/languages.hpp"

namespace pebblix::shell {
namespace {

// The names are views into GLib's own null-terminated list. The result points at a string literal,
// so it outlives `names`.
std::string_view system_locale() {
  std::vector<std::string_view> names;
  for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n)
    names.emplace_back(*n);
  return first_page_locale(names);
}

void show(std::string_view title, std::string_view primary, const std::string& secondary) {
  // Safe again when the shell has already initialised GTK.
  if (!gtk_init_check(nullptr, nullptr))
    return;
  // The texts go in through "%s", so a percent sign in a title or a cause is not read as a format.
  // The views are copied to strings first because a view need not end in a null byte.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", std::string(primary).c_str());
  if (!secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The window goes from the screen before the process ends.
  while (gtk_events_pending())
    gtk_main_iteration();
}

} // namespace

void show_start_failure(std::string_view title, std::string_view step, std::string_view cause) {
  std::string detail(step);
  // A step "open home" with the cause "disk full" reads "open home: disk full"; without a cause
  // the step stands alone, with no colon left hanging.
  if (!cause.empty())
    detail += ": " + std::string(cause);
  show(title, start_failure_sentence(system_locale()), detail);
}

void show_already_open(std::string_view title) {
  const std::string_view locale = system_locale();
  show(title, already_open_sentence(locale), std::string(not_answering_text(locale)));
}

bool can_show_windows(int& argc, char**& argv) {
  return gtk_init_check(&argc, &argv);
}

struct StartingNotice::Parts {
  GtkWidget* window = nullptr;
  // Runs on the default context (nullptr), the same one end() attaches its source to; the two must
  // stay the same or the quit would never reach this loop.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
};

StartingNotice::StartingNotice(std::string_view title) : parts_(std::make_unique<Parts>()) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  parts_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // Closed by the child, it only goes from the screen: the start still waits for its answer.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(row), 24);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(row), spinner, FALSE, FALSE, 0);
  const std::string sentence(starting_sentence(system_locale()));
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new(sentence.c_str()), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), row);
  gtk_widget_show_all(window);
}

StartingNotice::~StartingNotice() {
  gtk_widget_destroy(parts_->window);
  while (gtk_events_pending())
    gtk_main_iteration();
  // Drops only this object's reference: a quit still queued by end() holds one of its own.
  g_main_loop_unref(parts_->loop);
}

void StartingNotice::run() {
  g_main_loop_run(parts_->loop);
}

void StartingNotice::end() {
  // Always queued on the loop's context, never called here: a quit before run() would be lost.
  GSource* source = g_idle_source_new();
  // The source owns a reference to the loop, released when the source is destroyed, so the
  // callback has a live loop even if it runs after the notice is gone. G_SOURCE_REMOVE makes it
  // fire once.
  g_source_set_callback(
      source,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(parts_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, nullptr);
  // The context took its own reference on attach; this gives up the creator's.
  g_source_unref(source);
}

} // namespace pebblix::shell
