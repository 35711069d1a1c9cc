/*
 * Hosts the pages in a Win32 window with a WebView2 view that is built in asynchronous steps. The
 * constructor creates the window, sizes it for the monitor's DPI, shows it and posts kStartView.
 * When the loop delivers that message, start_view loads the loader and asks for an environment,
 * then a controller and its web view; wire_view then registers every handler, adds the bridge
 * script and only then navigates. Requests under both local origins are answered through
 * handlers_.serve, and numbered bridge messages go to handlers_.message, whose replies are posted
 * back as JSON. The shared alive_ flag lets a callback or reply that arrives after the window is
 * gone do nothing, and view_failed reports the first failure once before closing.
 */
#include "platform/windows/webview2_window.h"

#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/windows/com_ptr.h"
#include "platform/windows/wide_text.h"

namespace tovana::platform {

namespace {

// A private message the constructor posts to itself; on_message answers it by calling start_view.
constexpr UINT kStartView = WM_APP + 10;
constexpr const wchar_t* kWindowClass = L"TovanaDesktopWindow";
// The program's icon resource (icon.rc).
constexpr int kIconResource = 1;

// A completion or event handler of the web view: one small COM object over a function.
template <typename Iface, typename... Args>
class Handler final : public Iface {
 public:
  // iid_ holds a reference, so `iid` must outlive the handler; every call in this file passes one
  // of the header's global IID constants.
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  // Only IUnknown and the interface the handler was made for are answered; each success adds a
  // reference that the caller releases.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at one, for the reference handler() hands out; each reference the web view
  // takes keeps the object and its closure until it is released, and the last Release deletes it.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The argument list is the interface's own Invoke signature, taken by InvokeOf, so this
  // overrides it exactly.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  const IID& iid_;
  std::function<HRESULT(Args...)> fn_;
};

// Takes the parameter types from a pointer to an interface's Invoke method: for Invoke(HRESULT,
// ICoreWebView2Environment*) the type is Handler<I, HRESULT, ICoreWebView2Environment*>.
template <typename M>
struct InvokeOf;
template <typename C, typename... A>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
  template <typename I>
  using Type = Handler<I, A...>;
};

// A new handler of interface `I` (one reference, the caller's).
template <typename I, typename F>
Com<I> handler(const IID& iid, F fn) {
  using H = typename InvokeOf<decltype(&I::Invoke)>::template Type<I>;
  // The new object starts with one reference, and that reference becomes the one `out` holds;
  // nothing calls AddRef.
  Com<I> out;
  *out.put() = new H(iid, std::move(fn));
  return out;
}

// Each LPWSTR a WebView2 getter hands back is converted to UTF-8 here and freed with CoTaskMemFree
// exactly once; a null pointer gives an empty text.
std::string take_text(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = to_utf8(s);
  CoTaskMemFree(s);
  return out;
}

// Only 200 and 404 have their own phrase in the response's status line; any other status, such as
// 500, is sent as "Error".
const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200: return L"OK";
    case 404: return L"Not Found";
    default: return L"Error";
  }
}

// Only `s` is lowered, and only ASCII letters, so `prefix` must already be lower case:
// "Content-Type" matches "content-type".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Logical pixels to physical, with 96 dpi as 100 %: 800 at 144 dpi gives 1200, and MulDiv rounds
// the result.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

}  // namespace

std::string pages_request_path(std::string_view uri) {
  const std::string_view origin = kWebView2Origin;
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return {};
  std::string_view rest = uri.substr(origin.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return {};  // another port, or a longer host name
  // With neither '?' nor '#', cut is npos and the whole rest is kept.
  const size_t cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

// The trailing slash is required, so the bare origin, another port or a longer host name does not
// count.
bool is_pages_uri(std::string_view uri) {
  const std::string prefix = std::string(kWebView2Origin) + "/";
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

// Each postMessage gets the next call number: the first send of "x" is "1 x", and the host's
// answer {"call":1,"answer":...} resolves that promise alone. Malformed answers, or answers to
// unknown numbers, are ignored.
std::string webview2_bridge_transport() {
  // Every intrinsic is taken at document start, as the bridge's own script does, so a page script
  // that replaces one later can neither read an answer nor forge one.
  return std::string(R"JS((() => {
  if (window !== window.top || location.origin !== ")JS") +
         std::string(kWebView2Origin) + R"JS(") return null;
  const view = window.chrome && window.chrome.webview;
  if (!view) return null;
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const send = view.postMessage.bind(view);
  const listen = view.addEventListener.bind(view);
  const dataOf = uncurry(Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const PromiseOf = Promise;
  const Text = String;
  const waiting = new Map();
  let next = 1;
  listen("message", (event) => {
    const d = dataOf(event);
    if (!d || typeof d.call !== "number" || typeof d.answer !== "string") return;
    const resolve = mapGet(waiting, d.call);
    if (resolve === undefined) return;
    mapDelete(waiting, d.call);
    resolve(d.answer);
  });
  return {
    postMessage(text) {
      return new PromiseOf((resolve) => {
        const call = next++;
        mapSet(waiting, call, resolve);
        send(Text(call) + " " + text);
      });
    },
  };
})())JS";
}

// Filled in order (env, then controller, then web) by start_view's callbacks; any of them may
// still be empty before the view is made or after a failure, so every user checks first.
struct WebView2Window::View {
  Com<ICoreWebView2Environment> env;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> web;
};

WebView2Window::WebView2Window(WebWindowSpec spec, WebWindowHandlers handlers, WebView2Options options)
    : spec_(std::move(spec)), handlers_(std::move(handlers)), options_(std::move(options)), view_(new View) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WebView2Window::proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0,
                                           LR_DEFAULTSIZE | LR_SHARED));
  RegisterClassExW(&wc);

  // Created hidden at the logical size, then sized for the monitor's scale and shown.
  hwnd_ = CreateWindowExW(0, kWindowClass, to_wide(spec_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, spec_.width, spec_.height, nullptr, nullptr, instance, this);
  // On failure nothing is sized or shown; run() sees the null hwnd_ and reports the failure
  // through view_failed.
  if (hwnd_ == nullptr) return;
  const UINT dpi = GetDpiForWindow(hwnd_);
  // The client area is scaled first, then grown to the outer frame, so the client area is exactly
  // the spec's size at that scale: 800×600 at 120 dpi gives 1000×750 plus borders and caption.
  RECT frame{0, 0, scaled(spec_.width, dpi), scaled(spec_.height, dpi)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  int w = frame.right - frame.left, h = frame.bottom - frame.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  RECT work{};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  // The work area of the monitor that holds the window; if that query fails, the system's work
  // area.
  if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &mi)) {
    work = mi.rcWork;
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  }
  // Never larger than the work area; centred on it when the manifest asks.
  w = std::min<int>(w, work.right - work.left);
  h = std::min<int>(h, work.bottom - work.top);
  if (spec_.center) {
    // Work area 0..1920 and width 1000 gives x = 460.
    x = work.left + (work.right - work.left - w) / 2;
    y = work.top + (work.bottom - work.top - h) / 2;
  } else {
    // Not centred: keeps the position the system picked for CW_USEDEFAULT and changes only the
    // size.
    RECT now{};
    GetWindowRect(hwnd_, &now);
    x = now.left;
    y = now.top;
  }
  SetWindowPos(hwnd_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  // Icons at this DPI's exact sizes are owned by the window and destroyed in the destructor,
  // unlike the shared class icon.
  const int big = GetSystemMetricsForDpi(SM_CXICON, dpi), small = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  big_icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, big, big, 0));
  small_icon_ =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, small, small, 0));
  if (big_icon_ != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
  if (small_icon_ != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
  // Shown only after sizing, so the window never appears at its unscaled size.
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  // The web view is made once the event loop runs, so that a failure is told from inside it.
  PostMessageW(hwnd_, kStartView, 0, 0);
}

// alive_ is cleared first so any pending callback or reply drops out; destroyed_ is set before
// DestroyWindow, so WM_DESTROY's branch, and with it handlers_.destroyed, is skipped.
WebView2Window::~WebView2Window() {
  *alive_ = false;
  if (view_->controller) view_->controller->Close();
  view_.reset();
  if (hwnd_ != nullptr && !destroyed_) {
    destroyed_ = true;  // the program is going: no destruction event any more
    DestroyWindow(hwnd_);
  }
  if (big_icon_ != nullptr) DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) DestroyIcon(small_icon_);
  // The loader stays loaded: a pending reply may still hold one of the web view's objects.
}

// Only the first failure is reported, and nothing is reported once the window is gone; the handler
// runs while the window still exists, and close() then ends run()'s loop.
void WebView2Window::view_failed(const std::string& reason, bool runtime_missing) {
  if (failed_ || destroyed_) return;
  failed_ = true;
  if (options_.failed) options_.failed(reason, runtime_missing);
  close();
}

// The loader is searched for only in the program's folder and System32; a missing loader or a
// missing entry point counts as a missing runtime.
void WebView2Window::start_view() {
  loader_ = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader_ == nullptr) {
    view_failed(win_error("load WebView2Loader.dll").text(), true);
    return;
  }
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    view_failed(win_error("find CreateCoreWebView2EnvironmentWithOptions").text(), true);
    return;
  }
  const std::wstring data = to_wide(options_.user_data_folder);
  // `alive` is a copy of the shared flag, so it outlives the window; `this` is touched only while
  // the flag is true.
  auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this, alive = alive_](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        if (!*alive) return S_OK;
        if (FAILED(hr) || env == nullptr) {
          view_failed(hresult_error("create the web view's environment", hr).text(),
                      hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
          return S_OK;
        }
        // Kept because each later request needs the environment to build its response.
        view_->env.hold(env);
        auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this, alive](HRESULT hr2, ICoreWebView2Controller* controller) -> HRESULT {
              if (!*alive) return S_OK;
              if (FAILED(hr2) || controller == nullptr) {
                view_failed(hresult_error("create the web view", hr2).text(), false);
                return S_OK;
              }
              view_->controller.hold(controller);
              HRESULT hr3 = controller->get_CoreWebView2(view_->web.put());
              if (FAILED(hr3) || !view_->web) {
                view_failed(hresult_error("reach the web view", hr3).text(), false);
                return S_OK;
              }
              wire_view();
              return S_OK;
            });
        // A failure of the call itself is reported here; a failure that arrives later comes
        // through `made`.
        HRESULT hr2 = env->CreateCoreWebView2Controller(hwnd_, made.get());
        if (FAILED(hr2)) view_failed(hresult_error("create the web view", hr2).text(), false);
        return S_OK;
      });
  // Both the answer and the completion may carry the failure (no runtime: ERROR_FILE_NOT_FOUND).
  const HRESULT hr = create(nullptr, data.c_str(), nullptr, done.get());
  if (FAILED(hr)) {
    view_failed(hresult_error("create the web view's environment", hr).text(),
                hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
}

// Registers every handler before the first navigation, so no request, message or navigation of the
// first document is missed.
void WebView2Window::wire_view() {
  ICoreWebView2* web = view_->web.get();
  ICoreWebView2Controller* controller = view_->controller.get();
  // The desktop framework's defaults where the web view's differ: no zoom by keys or wheel, no
  // status bar, developer tools only where asked.
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web->get_Settings(settings.put())) && settings) {
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(options_.dev_tools ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // prompt stays the web view's own dialog; alert and confirm are the bridge's native ones.
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
  }
  // One token is reused for every registration: no handler is ever removed, so the tokens are not
  // kept.
  EventRegistrationToken token{};
  // Every path under both local origins is answered here: a request the handler missed would go
  // to whatever listens on the loopback ports 80 and 443.
  const std::string https_origin = "https" + std::string(kWebView2Origin).substr(4);
  for (const std::string& origin : {std::string(kWebView2Origin), https_origin}) {
    web->AddWebResourceRequestedFilter(to_wide(origin + "/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  web->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            Com<ICoreWebView2WebResourceRequest> request;
            LPWSTR uri = nullptr;
            // If the request or its URI cannot be read, the handler returns without putting any
            // response.
            if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri))) return S_OK;
            const std::string path = pages_request_path(take_text(uri));
            SchemeAnswer a = handlers_.serve ? handlers_.serve(path) : SchemeAnswer{};
            std::string headers;
            bool typed = false;
            // Headers are joined with CRLF, and typed records whether any supplied name begins
            // with content-type, ignoring case; a.content_type is added only when none did.
            for (const auto& [name, value] : a.headers) {
              headers += name + ": " + value + "\r\n";
              typed = typed || starts_with_nocase(name, "content-type");
            }
            if (!typed && !a.content_type.empty()) headers += "Content-Type: " + a.content_type + "\r\n";
            Com<IStream> body;
            *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size()));
            Com<ICoreWebView2WebResourceResponse> response;
            // Without an environment, or when the response cannot be made, no response is put.
            if (view_->env && SUCCEEDED(view_->env->CreateWebResourceResponse(
                                  body.get(), a.status, reason_phrase(a.status), to_wide(headers).c_str(), response.put()))) {
              args->put_Response(response.get());
            }
            return S_OK;
          })
          .get(),
      &token);
  // A message must be "<call> <text>", with 1 to 15 decimal digits before the first space;
  // anything else is dropped. "12 {}" gives call 12 and text "{}", and 15 digits cannot overflow
  // uint64_t.
  web->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            LPWSTR source = nullptr, message = nullptr;
            if (FAILED(args->get_Source(&source))) return S_OK;
            // Trust comes from the sending document's URI: a message from another origin is still
            // passed on, marked untrusted.
            const bool trusted = is_pages_uri(take_text(source));
            if (FAILED(args->TryGetWebMessageAsString(&message))) return S_OK;  // not a text: not ours
            std::string text = take_text(message);
            const size_t space = text.find(' ');
            uint64_t call = 0;
            if (space == 0 || space == std::string::npos || space > 15) return S_OK;
            for (size_t i = 0; i < space; ++i) {
              if (text[i] < '0' || text[i] > '9') return S_OK;
              call = call * 10 + static_cast<uint64_t>(text[i] - '0');
            }
            text.erase(0, space + 1);
            if (!handlers_.message) return S_OK;
            // The sender is held by the reply, so the answer can be posted after this handler has
            // returned; it is dropped once the window is gone.
            auto view = std::make_shared<Com<ICoreWebView2>>();
            view->hold(sender);
            handlers_.message(std::move(text), trusted, [alive = alive_, view, call](std::string answer) {
              if (!*alive || !*view) return;
              // Compact JSON, not escaped to ASCII; invalid UTF-8 in the answer becomes
              // replacement characters instead of throwing.
              const std::string json =
                  nlohmann::json{{"call", call}, {"answer", std::move(answer)}}.dump(
                      -1, ' ', false, nlohmann::json::error_handler_t::replace);
              (*view)->PostWebMessageAsJson(to_wide(json).c_str());
            });
            return S_OK;
          })
          .get(),
      &token);
  web->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri))) return S_OK;
            const std::string target = take_text(uri);
            // Pages documents load; every other navigation is cancelled, and only http, https,
            // mailto and tel targets go to external_url. A file: URI, for example, is cancelled
            // and dropped.
            if (is_pages_uri(target)) return S_OK;
            args->put_Cancel(TRUE);
            if (handlers_.external_url) {
              for (std::string_view p : {"http://", "https://", "mailto:", "tel:"}) {
                if (starts_with_nocase(target, p)) {
                  handlers_.external_url(target);
                  break;
                }
              }
            }
            return S_OK;
          })
          .get(),
      &token);
  // No second window: the opener's page script sends external links to the system instead.
  web->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                  IID_ICoreWebView2NewWindowRequestedEventHandler,
                                  [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                                    // Marked handled without a new window being supplied, so the
                                    // request opens nothing.
                                    args->put_Handled(TRUE);
                                    return S_OK;
                                  })
                                  .get(),
                              &token);
  web->add_ContentLoading(handler<ICoreWebView2ContentLoadingEventHandler>(
                              IID_ICoreWebView2ContentLoadingEventHandler,
                              [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
                                // Fires for each document that loads, so document_loaded can be
                                // called more than once.
                                if (handlers_.document_loaded) handlers_.document_loaded();
                                return S_OK;
                              })
                              .get(),
                          &token);
  // Tab past either end of the page comes back into it, as in the Linux window.
  controller->add_MoveFocusRequested(
      handler<ICoreWebView2MoveFocusRequestedEventHandler>(
          IID_ICoreWebView2MoveFocusRequestedEventHandler,
          [](ICoreWebView2Controller* sender, ICoreWebView2MoveFocusRequestedEventArgs* args) -> HRESULT {
            // Kept as NEXT if the reason cannot be read; moving focus again with the same reason
            // wraps it back into the page instead of leaving it with the host window.
            COREWEBVIEW2_MOVE_FOCUS_REASON reason = COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT;
            args->get_Reason(&reason);
            args->put_Handled(TRUE);
            sender->MoveFocus(reason);
            return S_OK;
          })
          .get(),
      &token);
  // Bounds are set before the view is shown, so it fills the client area from its first frame.
  place_view();
  controller->put_IsVisible(TRUE);
  // The bridge's script first, so that the first document already has it.
  auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [this, alive = alive_](HRESULT hr, LPCWSTR) -> HRESULT {
        if (!*alive) return S_OK;
        if (FAILED(hr)) {
          view_failed(hresult_error("add the bridge's script", hr).text(), false);
          return S_OK;
        }
        // Navigation waits for the script to be registered, so the first document already has the
        // bridge; a failure stops before navigating.
        if (view_->web) view_->web->Navigate(to_wide(spec_.start_url).c_str());
        return S_OK;
      });
  web->AddScriptToExecuteOnDocumentCreated(to_wide(spec_.bridge_script).c_str(), added.get());
}

void WebView2Window::place_view() {
  // Does nothing before the controller exists; each WM_SIZE calls it again with the new client
  // rect.
  if (!view_->controller) return;
  RECT r{};
  GetClientRect(hwnd_, &r);
  view_->controller->put_Bounds(r);
}

void WebView2Window::evaluate(const std::string& script) {
  if (!view_->web) return;
  LPWSTR source = nullptr;
  // Runs only while the current document is of the pages' origin; otherwise, or before the web
  // view exists, the script is dropped. The result is never read.
  if (FAILED(view_->web->get_Source(&source)) || !is_pages_uri(take_text(source))) return;
  view_->web->ExecuteScript(to_wide(script).c_str(), nullptr);
}

std::pair<int, int> WebView2Window::inner_size() const {
  RECT r{};
  // Client size in physical pixels; 0×0 when there is no window.
  if (hwnd_ != nullptr) GetClientRect(hwnd_, &r);
  return {r.right - r.left, r.bottom - r.top};
}

void WebView2Window::close() {
  // DestroyWindow sends WM_DESTROY, which sets destroyed_ and posts the quit message that ends
  // run().
  if (hwnd_ != nullptr && !destroyed_) DestroyWindow(hwnd_);
}

void WebView2Window::run() {
  if (hwnd_ == nullptr) {
    view_failed("the window could not be created: " + win_error("CreateWindowExW").text(), false);
    return;
  }
  MSG msg;
  // Stops once the window is destroyed, on WM_QUIT (GetMessageW returns 0) or on an error (-1).
  while (!destroyed_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK WebView2Window::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE is the first message that carries `this`; messages before it, such as the first
  // WM_GETMINMAXINFO, get the default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    auto* created = static_cast<WebView2Window*>(cs->lpCreateParams);
    created->hwnd_ = hwnd;  // the messages of the creation come before CreateWindowExW returns
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->on_message(msg, wp, lp);
}

LRESULT WebView2Window::on_message(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kStartView:
      start_view();
      return 0;
    case WM_GETMINMAXINFO: {
      // The manifest's minimum is in logical pixels: scaled for the monitor the window is on.
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      const UINT dpi = GetDpiForWindow(hwnd_);
      // The minimum is in logical pixels: a 400-pixel minimum width at 144 dpi becomes 600 client
      // pixels plus the frame.
      RECT frame{0, 0, scaled(spec_.min_width, dpi), scaled(spec_.min_height, dpi)};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      // The suggested rectangle rescales the window for the new monitor; the WM_SIZE that follows
      // places the view again.
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      place_view();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Tells the web view its host moved, then falls through to the default handling.
      if (view_->controller) view_->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      // Focus given to the window is passed into the web view.
      if (view_->controller) view_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DESTROY:
      // The first time only: replies are dropped, the view is closed and handlers_.destroyed runs.
      // The quit message is posted in every case, so the loop ends.
      if (!destroyed_) {
        destroyed_ = true;
        *alive_ = false;
        if (view_->controller) view_->controller->Close();
        if (handlers_.destroyed) handlers_.destroyed();
      }
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace tovana::platform
