// The web view's script dialogs (alert, confirm, prompt and the confirm before leaving a page) as
// dialogs of the program's own: titled with the program's name instead of the engine's text and
// the page address, the question as the dialog's text and as the name a screen reader gives the
// prompt's text field, modal to the window. Answered as the engine's own would be: a cancelled
// prompt gives null, an empty answer the empty text.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tovana::platform {

// Shows `dialog` modal to `parent` and answers it once the user has; returns at once.
void show_script_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* dialog);

}  // namespace tovana::platform
