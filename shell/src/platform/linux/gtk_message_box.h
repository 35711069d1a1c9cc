// The program's own message dialogs on GTK 3 (the pages' alert, confirm and prompt, the native
// message box and yes/no question): modal to the window and gone with it, titled and named for a
// screen reader with the program's name, showing a page's text only as far as core/dialog_text.h
// bounds it, and presented, so that the keyboard focus moves into them.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace tovana::platform {

GtkWidget* new_message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                           std::string_view text);

// Shows the dialog with the keyboard focus in it: on the widget that grabbed it, else its default.
void present_message_box(GtkWidget* dialog);

}  // namespace tovana::platform
