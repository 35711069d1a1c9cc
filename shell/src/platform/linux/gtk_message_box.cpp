#include "platform/linux/gtk_message_box.h"

#include "core/dialog_text.h"

namespace tovana::platform {

GtkWidget* new_message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                           std::string_view text) {
  GtkWidget* d =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", shell::dialog_text(text).c_str());
  // A page may give the title too.
  const std::string shown_title = shell::dialog_text(title);
  gtk_window_set_title(GTK_WINDOW(d), shown_title.c_str());
  // A message dialog's accessible name is its kind ("Question"); a screen reader says the title.
  atk_object_set_name(gtk_widget_get_accessible(d), shown_title.c_str());
  return d;
}

namespace {

// Without a window manager nothing gives a newly mapped window the focus; once it is mapped the
// dialog asks for it itself (with one, the manager has already given it, and this changes nothing).
gboolean on_mapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  gtk_window_present(GTK_WINDOW(dialog));
  return FALSE;
}

}  // namespace

void present_message_box(GtkWidget* dialog) {
  g_signal_connect(dialog, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace tovana::platform
