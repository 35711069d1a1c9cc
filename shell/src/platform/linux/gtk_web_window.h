// The window on GTK 3 with a WebKitGTK 4.1 web view (see platform/web_window.h).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/web_window.h"

namespace tovana::platform {

class GtkWebWindow final : public WebWindow {
 public:
  // Call after gtk_init, on the main thread.
  GtkWebWindow(WebWindowSpec spec, WebWindowHandlers handlers);
  ~GtkWebWindow() override;

  void evaluate(const std::string& script) override;
  std::pair<int, int> inner_size() const override;
  void close() override;
  void run() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // True when `uri` is a document of the pages' origin.
  bool is_pages_uri(const char* uri) const;
  // Lets the next navigation to exactly `uri` through (test builds only use it).
  void allow_navigation_once(std::string uri) { allowed_once_ = std::move(uri); }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_gdk_event(GdkEvent* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GtkDirectionType direction, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);

  WebWindowSpec spec_;
  WebWindowHandlers handlers_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string allowed_once_;
  bool destroyed_ = false;
  // Tab past either end of the page: the user's key presses, and the one a Tab was replayed for.
  uint64_t user_keys_ = 0;
  uint64_t replayed_for_ = UINT64_MAX;
  guint32 last_key_time_ = 0;
  // Alive-flag shared with pending replies, so a reply that comes after the window is gone is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovana::platform
