// Automation for the window tests, compiled only into the test build of the program
// (tovana-desktop-automation): one JSON request a line on standard input, one JSON answer a line
// on standard output.
//   {"id":1,"op":"eval","script":"return document.title;"}  the body of an async function, run in
//                                                            the main frame's page world
//   {"id":2,"op":"navigate","url":"http://127.0.0.1:8/x"}   loads a document of another origin
//   {"id":3,"op":"close"}                                    destroys the window as a close would
//   {"id":4,"op":"focus","title":"Save"}                     the focused widget of the shown window
//                                                            of that title: {"type":..,"text":..}
//                                                            (text for an entry only), or null
//   {"id":5,"op":"labels","title":"Tovana"}                  the texts of the labels of the shown
//                                                            window of that title, or null
//   {"id":6,"op":"filters","title":"Open"}                   the names of the filters of the shown
//                                                            file chooser of that title, or null
// Answers: {"id":1,"ok":true,"value":<JSON>} or {"id":1,"ok":false,"error":"text"}.
#pragma once

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "platform/linux/gtk_web_window.h"

namespace tovana::shell {

// Reads requests from standard input on the GLib main loop and answers each one on standard
// output; the referenced window must outlive this object.
class TestHooks {
 public:
  explicit TestHooks(platform::GtkWebWindow& window) : window_(window) {
    // File descriptor 0 is standard input.
    channel_ = g_io_channel_unix_new(0);
    // Wakes on readable input and on hang-up; the callback receives this object, so the watch must
    // be removed before the object is destroyed.
    watch_ = g_io_add_watch(channel_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &TestHooks::on_input, this);
  }
  ~TestHooks() {
    // The watch is zero once the callback has returned FALSE, and that source is already gone.
    if (watch_ != 0) g_source_remove(watch_);
    g_io_channel_unref(channel_);
  }

 private:
  template <typename Json>
  static void answer(const Json& a) {
    // Dumps on one line with no indent; invalid UTF-8 in strings is replaced instead of throwing.
    std::string line = a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing after each answer lets the reader see it at once even when standard output is a
    // pipe.
    std::fflush(stdout);
  }

  static gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer self) {
    auto* h = static_cast<TestHooks*>(self);
    gchar* line = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
    if (st != G_IO_STATUS_NORMAL) {
      g_free(line);
      // No complete line is available yet; keeping the watch waits for more input.
      if (st == G_IO_STATUS_AGAIN) return TRUE;
      // End of input or an error: returning FALSE removes the source, so the id is cleared for the
      // destructor.
      h->watch_ = 0;
      return FALSE;
    }
    std::string text(line, len);
    g_free(line);
    // Parsing without exceptions turns a malformed line into a discarded value, which handle
    // ignores without an answer.
    h->handle(nlohmann::json::parse(text, nullptr, false));
    return TRUE;
  }

  void handle(const nlohmann::json& req) {
    if (!req.is_object()) return;
    // The id is echoed back as whatever JSON the request held, or null if it had none.
    const nlohmann::json id = req.value("id", nlohmann::json());
    const std::string op = req.value("op", "");
    if (op == "eval") {
      // The id goes to the callback on the heap; the callback takes ownership, so it is freed on
      // both success and failure.
      auto* pending = new nlohmann::json(id);
      // Runs with no arguments, in the default world and with no cancellable; the answer is
      // written only when the script finishes, so answers to several requests can arrive out of
      // order and the id pairs them.
      webkit_web_view_call_async_javascript_function(
          window_.view(), req.value("script", "").c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<nlohmann::json> id(static_cast<nlohmann::json*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
            if (v == nullptr) {
              answer(nlohmann::json{{"id", *id}, {"ok", false}, {"error", err != nullptr ? err->message : "failed"}});
              g_clear_error(&err);
              return;
            }
            nlohmann::ordered_json value;  // keeps the page's member order
            // An undefined result, or one jsc_value_to_json cannot convert, is answered as null.
            if (!jsc_value_is_undefined(v)) {
              char* j = jsc_value_to_json(v, 0);
              if (j != nullptr) value = nlohmann::ordered_json::parse(j, nullptr, false);
              g_free(j);
            }
            g_object_unref(v);
            nlohmann::ordered_json a;
            a["id"] = *id;
            a["ok"] = true;
            a["value"] = std::move(value);
            answer(a);
          },
          pending);
    } else if (op == "navigate") {
      const std::string url = req.value("url", "");
      window_.allow_navigation_once(url);
      webkit_web_view_load_uri(window_.view(), url.c_str());
      // The answer is sent as soon as the load is started, not after it finishes.
      answer(nlohmann::json{{"id", id}, {"ok", true}, {"value", nullptr}});
    } else if (op == "focus") {
      const std::string title = req.value("title", "");
      nlohmann::json value;
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        // A window matches only by exact title and only while mapped; if several match, the last
        // one with focus wins.
        if (t == nullptr || title != t || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
        GtkWidget* focused = gtk_window_get_focus(w);
        // A widget set as the window's focus counts only while it actually holds keyboard focus.
        if (focused == nullptr || !gtk_widget_has_focus(focused)) continue;
        value = {{"type", G_OBJECT_TYPE_NAME(focused)}};
        if (GTK_IS_ENTRY(focused)) value["text"] = gtk_entry_get_text(GTK_ENTRY(focused));
      }
      // The list is freed, but its windows are not unreferenced.
      g_list_free(windows);
      answer(nlohmann::json{{"id", id}, {"ok", true}, {"value", value}});
    } else if (op == "labels") {
      GtkWidget* shown = shown_window(req.value("title", ""));
      nlohmann::json value;
      if (shown != nullptr) {
        value = nlohmann::json::array();
        add_labels(shown, value);
      }
      answer(nlohmann::json{{"id", id}, {"ok", true}, {"value", value}});
    } else if (op == "filters") {
      GtkWidget* shown = shown_window(req.value("title", ""));
      nlohmann::json value;
      // A file chooser dialog implements GtkFileChooser, so the shown window itself is tested; any
      // other window answers null.
      if (shown != nullptr && GTK_IS_FILE_CHOOSER(shown)) {
        value = nlohmann::json::array();
        GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(shown));
        for (GSList* f = filters; f != nullptr; f = f->next) {
          const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
          value.push_back(name != nullptr ? name : "");
        }
        // Only the list is freed; the filters are not unreferenced.
        g_slist_free(filters);
      }
      answer(nlohmann::json{{"id", id}, {"ok", true}, {"value", value}});
    } else if (op == "close") {
      // Answered before closing, so the reply is written before the window goes away.
      answer(nlohmann::json{{"id", id}, {"ok", true}, {"value", nullptr}});
      window_.close();
    } else {
      answer(nlohmann::json{{"id", id}, {"ok", false}, {"error", "unknown op"}});
    }
  }

  // Returns the last mapped toplevel with exactly this title, or null if there is none.
  static GtkWidget* shown_window(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t != nullptr && title == t && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    }
    g_list_free(windows);
    return found;
  }

  // Collects depth-first in the order gtk_container_forall gives, including internal children, so
  // labels inside dialog parts are found too.
  static void add_labels(GtkWidget* widget, nlohmann::json& out) {
    if (GTK_IS_LABEL(widget)) out.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (!GTK_IS_CONTAINER(widget)) return;
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer labels) {
          add_labels(child, *static_cast<nlohmann::json*>(labels));
        }, &out);
  }

  platform::GtkWebWindow& window_;
  GIOChannel* channel_ = nullptr;
  guint watch_ = 0;
};

}  // namespace tovana::shell
