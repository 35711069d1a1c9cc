#include "platform/linux/gtk_web_window.h"

#include "platform/linux/gtk_script_dialog.h"

#include <cstring>
#include <vector>

namespace tovana::platform {

namespace {

const char* reason_phrase(int status) { return status == 200 ? "OK" : "Not Found"; }

// Named filters for the types a page's file field accepts. The engine's own chooser filters by
// MIME type alone, which lists nothing where the system's type database does not know the type,
// and names the filter by the type's text; a clerk looks for the file's kind and extension.
struct NamedFilter {
  const char* mime_type;
  const char* name;
  const char* pattern;
};
constexpr NamedFilter kNamedFilters[] = {
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "Excel workbook",
     "*.[xX][lL][sS][xX]"},
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  GSList* files = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (files) {
    std::vector<const gchar*> names;
    for (GSList* f = files; f; f = f->next) names.push_back(static_cast<const gchar*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  g_object_unref(dialog);
}

}  // namespace

GtkWebWindow::GtkWebWindow(WebWindowSpec spec, WebWindowHandlers handlers)
    : spec_(std::move(spec)), handlers_(std::move(handlers)) {
  // Nothing of the engine's (cookies, local storage, HSTS, caches, media keys) is kept on disk:
  // the pages keep no state in the browser, and files under the user's folders outlive the session.
  context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, spec_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec_.scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, spec_.scheme.c_str(), &GtkWebWindow::on_scheme_request, this,
                                         nullptr);

  content_ = webkit_user_content_manager_new();
  const std::string pattern = spec_.origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(spec_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + spec_.handler_name;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkWebWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, spec_.handler_name.c_str(),
                                                                        nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWebWindow::on_script_dialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&GtkWebWindow::on_file_chooser), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (spec_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (!spec_.icon_rgba.empty() &&
      spec_.icon_rgba.size() == static_cast<size_t>(spec_.icon_width) * static_cast<size_t>(spec_.icon_height) * 4u) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(spec_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec_.icon_width,
                                               spec_.icon_height, spec_.icon_width * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  // The view is the window's only focusable part: Tab past either end of the page wraps inside it.
  g_signal_connect(window_, "focus", G_CALLBACK(&GtkWebWindow::on_focus), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkWebWindow::on_key_press), this);

  gdk_event_handler_set(&GtkWebWindow::on_gdk_event, this, nullptr);

  webkit_web_view_load_uri(view_, spec_.start_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

GtkWebWindow::~GtkWebWindow() {
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  *alive_ = false;
  if (!destroyed_ && window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

bool GtkWebWindow::is_pages_uri(const char* uri) const {
  if (uri == nullptr) return false;
  const std::string prefix = spec_.origin + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void GtkWebWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeAnswer a;
  // Only the pages' own host is served; "tovana://elsewhere/..." gets the answer of an unknown path.
  if (w->handlers_.serve) a = w->handlers_.serve(w->is_pages_uri(uri) && path != nullptr ? path : "");
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), reason_phrase(a.status));
  if (!a.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const bool trusted = w->is_pages_uri(webkit_web_view_get_uri(w->view_));
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::shared_ptr<bool> alive = w->alive_;
  auto answer = [reply, ctx, alive, done = false](std::string envelope) mutable {
    if (done) return;
    done = true;
    if (*alive) {
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  if (w->handlers_.message) {
    w->handlers_.message(std::move(text), trusted, std::move(answer));
  } else {
    answer("{\"ok\":false,\"error\":\"The desktop bridge is not available.\"}");
  }
  return TRUE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show it
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (w->is_pages_uri(uri) || (!w->allowed_once_.empty() && uri != nullptr && w->allowed_once_ == uri)) {
    w->allowed_once_.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri != nullptr && w->handlers_.external_url) {
    static const char* const external[] = {"http://", "https://", "mailto:", "tel:"};
    for (const char* p : external) {
      if (g_ascii_strncasecmp(uri, p, std::strlen(p)) == 0) {
        w->handlers_.external_url(uri);
        break;
      }
    }
  }
  return TRUE;
}

// The commit comes before any message of the new document: both travel on the web process's one
// connection, in order.
void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED && w->handlers_.document_loaded) w->handlers_.document_loaded();
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  show_script_dialog(w->window_, w->spec_.dialog_title, dialog);
  return TRUE;
}

gboolean GtkWebWindow::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  std::vector<const NamedFilter*> named;
  for (const gchar* const* t = types; t && *t; ++t) {
    for (const auto& f : kNamedFilters) {
      if (g_ascii_strcasecmp(*t, f.mime_type) == 0) named.push_back(&f);
    }
  }
  if (named.empty()) return FALSE;  // the engine's own chooser
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Open", w->window_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), webkit_file_chooser_request_get_select_multiple(request));
  for (const NamedFilter* f : named) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f->name);
    gtk_file_filter_add_pattern(filter, f->pattern);
    gtk_file_filter_add_mime_type(filter, f->mime_type);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_object_ref(request);
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  if (w->handlers_.destroyed) w->handlers_.destroyed();
  gtk_main_quit();
}

// While a modal dialog holds the input, GTK drops a close request of the window it belongs to: the
// window, the program and its service would stay until the dialog is answered. The request closes
// the window as it does without a dialog; the dialogs go with it, each answered as cancelled.
void GtkWebWindow::on_gdk_event(GdkEvent* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event->type == GDK_DELETE && !w->destroyed_ &&
      event->any.window == gtk_widget_get_window(GTK_WIDGET(w->window_))) {
    GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(w->window_));
    if (grab != nullptr && gtk_widget_get_toplevel(grab) != GTK_WIDGET(w->window_)) {
      w->close();
      return;
    }
  }
  gtk_main_do_event(event);
}

namespace {

// Gives the view the key Tab (Shift+Tab when `backward`), pressed and released, as the keyboard would.
void send_tab(GtkWidget* view, bool backward) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  const bool mapped = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Tab, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(window));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = backward ? GDK_SHIFT_MASK : 0;
    e->key.keyval = backward ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab;
    if (mapped && n > 0) {
      e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      e->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

}  // namespace

// Tab from the page's last control (Shift+Tab from its first) makes the engine hand the focus to
// the window, and the key, which the page leaves unhandled then, reaches GTK's own focus chain,
// where the view is the only stop: the page would be left with focus on nothing, an invisible stop
// until the next Tab. Instead the focus stays on the view and the page gets the key once more:
// from nothing focused, the engine moves to its first (last) control, in its own order.
gboolean GtkWebWindow::on_focus(GtkWidget*, GtkDirectionType direction, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  GtkWidget* view = GTK_WIDGET(w->view_);
  if (!gtk_widget_has_focus(view)) return FALSE;  // into the window: GTK's own way, onto the view
  GdkEvent* current = gtk_get_current_event();
  const bool key = current != nullptr && current->type == GDK_KEY_PRESS;
  if (current != nullptr) gdk_event_free(current);
  // GTK moving on for a key the page let through: the engine has already said where the focus goes.
  if (key) return TRUE;
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return TRUE;
  // One replay for each key of the user's: on a page without controls the replay finds none either.
  if (w->replayed_for_ == w->user_keys_) return TRUE;
  w->replayed_for_ = w->user_keys_;
  send_tab(view, direction == GTK_DIR_TAB_BACKWARD);
  return TRUE;
}

// Counts the user's key presses; the page's unhandled keys come back to GTK as the same event.
gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!event->send_event && event->time != w->last_key_time_) {
    w->last_key_time_ = event->time;
    ++w->user_keys_;
  }
  return FALSE;
}

// Without a window manager nothing enforces the size hints; the window keeps its minimum itself.
gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event->width < w->spec_.min_width || event->height < w->spec_.min_height) {
    gtk_window_resize(GTK_WINDOW(widget), std::max(event->width, w->spec_.min_width),
                      std::max(event->height, w->spec_.min_height));
  }
  return FALSE;
}

void GtkWebWindow::evaluate(const std::string& script) {
  if (destroyed_ || !is_pages_uri(webkit_web_view_get_uri(view_))) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::pair<int, int> GtkWebWindow::inner_size() const {
  GtkWidget* v = GTK_WIDGET(view_);
  const int scale = gtk_widget_get_scale_factor(v);
  return {gtk_widget_get_allocated_width(v) * scale, gtk_widget_get_allocated_height(v) * scale};
}

void GtkWebWindow::close() {
  if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkWebWindow::run() {
  if (!destroyed_) gtk_main();
}

}  // namespace tovana::platform
