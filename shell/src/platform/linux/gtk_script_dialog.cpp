#include "platform/linux/gtk_script_dialog.h"

#include "core/dialog_text.h"
#include "platform/linux/gtk_message_box.h"

namespace tovana::platform {

namespace {

// One open dialog: the engine's request, kept until it has been answered.
struct Pending {
  WebKitScriptDialog* request;
  GtkWidget* entry;  // the prompt's text field, else null
  bool answered = false;
};

void answer(Pending* p, bool ok) {
  if (p->answered) return;
  p->answered = true;
  switch (webkit_script_dialog_get_dialog_type(p->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(p->request, ok ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset the answer is null, as a cancel must be; an empty field answers "".
      if (ok) webkit_script_dialog_prompt_set_text(p->request, gtk_entry_get_text(GTK_ENTRY(p->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(p->request);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  answer(static_cast<Pending*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the window goes with the dialog still open: the page gets a cancel.
void on_destroy(GtkWidget*, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  answer(p, false);
  webkit_script_dialog_unref(p->request);
  delete p;
}

}  // namespace

void show_script_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* request) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const char* message = webkit_script_dialog_get_message(request);
  if (message == nullptr) message = "";
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;

  GtkWidget* d = new_message_box(parent, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, title,
                                 message);
  if (question) gtk_dialog_add_button(GTK_DIALOG(d), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);

  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(entry), initial != nullptr ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    // The field is named by the question it answers, as a labelled field of the pages would be.
    atk_object_set_name(gtk_widget_get_accessible(entry), shell::dialog_text(message).c_str());
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
  }

  auto* p = new Pending{webkit_script_dialog_ref(request), entry};
  g_signal_connect(d, "response", G_CALLBACK(on_response), p);
  g_signal_connect(d, "destroy", G_CALLBACK(on_destroy), p);
  if (entry != nullptr) gtk_widget_grab_focus(entry);
  present_message_box(d);
}

}  // namespace tovana::platform
