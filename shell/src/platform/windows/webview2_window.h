// The window on Win32 with a WebView2 web view (see platform/web_window.h). The web view's loader
// (WebView2Loader.dll) is loaded at run time from the program's own folder; the runtime it finds
// is the system's. Its objects live on the main thread, and every event arrives there.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_window.h"

namespace tovana::platform {

// The pages' origin on Windows: WebView2 serves no custom scheme of its own, and a secure
// context's loopback fetch would be blocked as mixed content from https.
inline constexpr std::string_view kWebView2Origin = "http://tovana.localhost";

// For the URI of a request the web view hands over (of the pages' host on http or https): the
// path to serve ("/index.html", the query and fragment cut off) when it is of the pages' origin,
// an empty text when it is another URI under the filters (served as unknown).
std::string pages_request_path(std::string_view uri);
// Whether `uri` is a document of the pages' origin.
bool is_pages_uri(std::string_view uri);
// The script expression over the web view's message channel that the page bridge posts through
// (see PageBridge::script): null outside the top-level document of the pages' origin.
std::string webview2_bridge_transport();

struct WebView2Options {
  std::string user_data_folder;  // under the local application-data folder
  bool dev_tools = false;        // never in a release build
  // The web view cannot be made: `reason` for the log, `runtime_missing` when no runtime (or no
  // loader) was found. Called once on the main thread; the window is closed after it returns.
  std::function<void(const std::string& reason, bool runtime_missing)> failed;
};

class WebView2Window final : public WebWindow {
 public:
  // Creates and shows the window, then starts making the web view. Call on the main thread with
  // COM initialised as single-threaded.
  WebView2Window(WebWindowSpec spec, WebWindowHandlers handlers, WebView2Options options);
  ~WebView2Window() override;

  void evaluate(const std::string& script) override;
  std::pair<int, int> inner_size() const override;
  void close() override;
  void run() override;

  HWND hwnd() const { return hwnd_; }

  struct View;  // the web view's objects and handlers (internal)

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT on_message(UINT msg, WPARAM wp, LPARAM lp);
  void start_view();
  void wire_view();
  void view_failed(const std::string& reason, bool runtime_missing);
  void place_view();

  WebWindowSpec spec_;
  WebWindowHandlers handlers_;
  WebView2Options options_;
  HWND hwnd_ = nullptr;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  HMODULE loader_ = nullptr;
  std::unique_ptr<View> view_;
  bool destroyed_ = false;
  bool failed_ = false;
  // Shared with pending replies, so that a reply after the window is gone is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovana::platform
