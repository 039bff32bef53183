#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/fatal_dialog.hpp"
#include "shell/languages.hpp"

namespace pebblix::shell {
namespace {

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
  if (!cause.empty())
    detail += ": " + std::string(cause);
  show(title, start_failure_sentence(system_locale()), detail);
}

void show_already_open(std::string_view title) {
  const std::string_view locale = system_locale();
  show(title, already_open_sentence(locale), std::string(not_answering_text(locale)));
}

} // namespace pebblix::shell
