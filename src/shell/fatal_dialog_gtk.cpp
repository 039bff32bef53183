#include <gtk/gtk.h>

#include <string>

#include "shell/fatal_dialog.hpp"

namespace pebblix::shell {

void show_start_failure(std::string_view title, std::string_view step, std::string_view cause) {
  // Safe again when the shell has already initialised GTK.
  if (!gtk_init_check(nullptr, nullptr))
    return;
  const std::string primary(step);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", primary.c_str());
  if (!cause.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             std::string(cause).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The window goes from the screen before the process ends.
  while (gtk_events_pending())
    gtk_main_iteration();
}

} // namespace pebblix::shell
