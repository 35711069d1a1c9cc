// The program's one window with the system web view: the pages served on a custom scheme of our
// own, the page bridge's script injected at document start into the pages' main frame, its
// messages handed to the program with the origin of the document they came from, navigation kept
// inside the pages' origin. linux/gtk_web_window.h implements it on GTK 3 and WebKitGTK 4.1.
//
// Windows form: a Win32 window hosting a WebView2 controller; the pages through
// AddWebResourceRequestedFilter on "http://tovana.localhost/*" (WebView2 has no custom secure
// schemes of its own), the script through AddScriptToExecuteOnDocumentCreated guarded by the
// document's origin, the messages through WebMessageReceived (its Source gives the origin; only
// the top-level document's are taken) and PostWebMessageAsJson for answers, NavigationStarting
// and NewWindowRequested for the navigation rules, ContentLoading for a committed document,
// WM_GETMINMAXINFO for the minimum size, ScriptDialogOpening (the default script dialogs off) for
// alert, confirm and prompt, and MoveFocusRequested answered with MoveFocus into the view so that
// Tab wraps inside the page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::platform {

struct SchemeAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
};

struct WebWindowSpec {
  std::string title;
  std::string dialog_title;   // of the web view's alert, confirm and prompt dialogs
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  int icon_width = 0;
  int icon_height = 0;
  std::vector<uint8_t> icon_rgba;
  std::string scheme;         // "tovana"
  std::string origin;         // "tovana://localhost"
  std::string start_url;      // "tovana://localhost/index.html"
  std::string bridge_script;  // injected at document start into documents of `origin`, main frame only
  std::string handler_name;   // the script message handler the script posts to
};

struct WebWindowHandlers {
  // Answers a request of the pages' scheme; `path` is the request's path ("/index.html"), empty for
  // another host of the scheme.
  std::function<SchemeAnswer(const std::string& path)> serve;
  // A text posted to the handler; `trusted` when the view's document is of the pages' origin.
  // `reply` must be called exactly once, on the main thread, possibly later.
  std::function<void(std::string message, bool trusted, std::function<void(std::string)> reply)> message;
  // The main frame committed a document: a new one, a reload, or one taken back from the history.
  std::function<void()> document_loaded;
  // An http, https, mailto or tel address the pages tried to navigate to.
  std::function<void(const std::string& url)> external_url;
  // The window is being destroyed (the user closed it).
  std::function<void()> destroyed;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Runs a script in the main frame, only while it shows a document of the pages' origin.
  virtual void evaluate(const std::string& script) = 0;
  // The view's size in physical pixels.
  virtual std::pair<int, int> inner_size() const = 0;
  // Destroys the window (the same path as the user closing it).
  virtual void close() = 0;
  // Runs the event loop until the window has been destroyed.
  virtual void run() = 0;
};

}  // namespace tovana::platform
