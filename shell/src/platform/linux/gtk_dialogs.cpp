/*
 * Implements the native dialogs on GTK 3. Each file chooser is made modal to the parent window and
 * given its filters and default path. A heap-allocated Pending record holds the dialog, its
 * filters in order and the completion, and is attached to the "response" signal. The response
 * handler owns that record, reads the answer, releases the dialog and calls the completion last.
 * The message box and the question share one path: a heap copy of the completion is bound to the
 * response signal with a destroy notify that frees it.
 */
#include "platform/linux/gtk_dialogs.h"

#include "platform/linux/gtk_message_box.h"

#include <memory>

namespace tovana::platform {

namespace {

// Adds the filters; returns them in order so the chosen one can be told by index.
std::vector<GtkFileFilter*> add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  std::vector<GtkFileFilter*> out;
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // A "*" entry becomes a bare match-all pattern, so names without any dot match too.
      if (ext == "*") {
        gtk_file_filter_add_pattern(ff, "*");
        continue;
      }
      // Case-insensitive: "*.[xX][lL][sS][xX]".
      std::string pattern = "*.";
      // Each letter becomes a bracket of both cases, and other characters pass through unchanged,
      // e.g. "mp3" gives "*.[mM][pP]3".
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(ff, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, ff);  // takes the floating reference
    // Kept without a reference of its own, only for comparing with the chooser's selected filter.
    out.push_back(ff);
  }
  return out;
}

// An absolute path opens its folder and, when saving, fills in its base name, e.g.
// "/home/a/report.xlsx" gives the folder "/home/a" and the name "report.xlsx". A relative path
// only fills in the name when saving and is ignored when opening.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  if (g_path_is_absolute(path.c_str())) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, dir);
    if (save) gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  } else if (save) {
    gtk_file_chooser_set_current_name(chooser, path.c_str());
  }
}

using SaveDone = std::function<void(std::optional<SaveChoice>)>;
using OpenDone = std::function<void(std::vector<std::string>)>;

template <typename Done>
struct Pending {
  GtkFileChooserNative* dialog;
  std::vector<GtkFileFilter*> filters;
  Done done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The unique_ptr takes the record, so it is freed on every path out of the handler.
  std::unique_ptr<Pending<SaveDone>> p(static_cast<Pending<SaveDone>*>(data));
  std::optional<SaveChoice> choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // A null filename leaves the choice empty, the same as a cancel.
    if (file != nullptr) {
      SaveChoice c;
      c.path = file;
      GtkFileFilter* selected = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
      // With no filters, or none matching the selection, the index stays -1.
      for (size_t i = 0; i < p->filters.size(); ++i) {
        if (p->filters[i] == selected) c.filter = static_cast<int>(i);
      }
      choice = std::move(c);
      g_free(file);
    }
  }
  // The completion is moved out and the dialog released first, so neither the record nor the
  // dialog is still alive while the completion runs.
  SaveDone done = std::move(p->done);
  g_object_unref(p->dialog);
  done(std::move(choice));
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<OpenDone>> p(static_cast<Pending<OpenDone>*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // Each path is copied before the list and its strings are freed.
    for (GSList* f = files; f != nullptr; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  OpenDone done = std::move(p->done);
  g_object_unref(p->dialog);
  done(std::move(paths));
}

// The completion of a message box or question, called on its answer. A dialog that goes without
// one (its window destroyed) takes the completion with it uncalled: the page that asked goes too,
// and nothing may open another dialog on the window that is gone.
using Answered = std::function<void(bool)>;

void on_answer_response(GtkDialog* dialog, gint response, gpointer data) {
  Answered done = std::move(*static_cast<Answered*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Yes answers the question and OK the message box; any other response, No or closing the window,
  // gives false.
  done(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

void show_answered(GtkWidget* d, Answered done) {
  // When the handler is disconnected, including on destroy, the destroy notify deletes the heap
  // completion. After an answer it has already been moved from, so nothing is called twice.
  g_signal_connect_data(
      d, "response", G_CALLBACK(on_answer_response), new Answered(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Answered*>(data); }, static_cast<GConnectFlags>(0));
  present_message_box(d);
}

}  // namespace

void GtkDialogs::save(const SaveRequest& request, SaveDone done) {
  GtkFileChooserNative* d = gtk_file_chooser_native_new(request.title.empty() ? "Save" : request.title.c_str(), parent_,
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  // The caller confirms replacing a file, after it has added the filter's extension.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  auto* p = new Pending<SaveDone>{d, add_filters(chooser, request.filters), std::move(done)};
  set_default_path(chooser, request.default_path, true);
  g_signal_connect(d, "response", G_CALLBACK(on_save_response), p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void GtkDialogs::open(const OpenRequest& request, OpenDone done) {
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      request.title.empty() ? "Open" : request.title.c_str(), parent_,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
  std::vector<GtkFileFilter*> filters;
  // A folder chooser gets no filters, so its record's list stays empty.
  if (!request.directory) filters = add_filters(chooser, request.filters);
  auto* p = new Pending<OpenDone>{d, std::move(filters), std::move(done)};
  set_default_path(chooser, request.default_path, false);
  g_signal_connect(d, "response", G_CALLBACK(on_open_response), p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void GtkDialogs::message(const std::string& title, const std::string& text, std::function<void()> done) {
  GtkWidget* d = new_message_box(parent_, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
  // Wraps the completion so the message box uses the question's boolean path, and the answer is
  // ignored.
  show_answered(d, [done = std::move(done)](bool) { done(); });
}

void GtkDialogs::ask(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  GtkWidget* d = new_message_box(parent_, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, text);
  show_answered(d, std::move(done));
}

}  // namespace tovana::platform
