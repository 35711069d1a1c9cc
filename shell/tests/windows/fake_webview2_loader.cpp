// A fake of the web view's loader DLL (built as WebView2Loader.dll into a test folder): its
// CreateCoreWebView2EnvironmentWithOptions gives an environment, a controller and a web view that
// implement the SDK's own interface declarations (their C form: each object a vtable whose slots
// the window does not use answer E_NOTIMPL) and record what the window asks of them. The tests
// read that record and fire the web view's events through the fake_webview2_* exports.
// TOVANA_FAKE_WEBVIEW2 picks a failure: "missing-runtime" (the call answers
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as the real loader does without a runtime),
// "completion-missing" (the completion carries it), "controller-fails" (E_FAIL for the view).
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// A vtable whose every slot answers E_NOTIMPL (the callee ignores its arguments, which the
// caller cleans up in the x64 convention); the used slots are set after.
template <typename Vtbl>
Vtbl* new_vtbl() {
  // `new Vtbl` leaves the C struct's function pointers uninitialized, so the loop below must fill
  // every slot before the table is used.
  auto* v = new Vtbl;
  void** slots = reinterpret_cast<void**>(v);
  // The vtable is treated as a flat array of pointers, and its slot count is
  // sizeof(Vtbl)/sizeof(void*). For example, a table holding only the three IUnknown slots gives 3
  // on a 64-bit build.
  for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
  return v;
}

// One fake object: the vtable pointer first, so the object is the interface pointer. Fakes live
// as long as the process: Release only counts.
template <typename Iface, typename Vtbl>
struct Fake {
  // This must stay the first member. A COM caller reads the vtable through the interface pointer,
  // and as() makes that pointer by reinterpreting `this`.
  Vtbl* lpVtbl;
  // This is the one interface id, besides IUnknown, that query answers with this object.
  const IID* iid;
  // It starts at 1 for the creator's reference and is only counted: reaching zero frees nothing.
  LONG refs = 1;
  Iface* as() { return reinterpret_cast<Iface*>(this); }
  static Fake* of(Iface* p) { return reinterpret_cast<Fake*>(p); }
  // IUnknown or the object's own iid gets back the same pointer plus a reference. Any other id,
  // such as a derived interface's, sets *out to null and answers E_NOINTERFACE.
  static HRESULT STDMETHODCALLTYPE query(Iface* self, REFIID riid, void** out) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *of(self)->iid)) {
      *out = self;
      InterlockedIncrement(&of(self)->refs);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Iface* self) { return InterlockedIncrement(&of(self)->refs); }
  static ULONG STDMETHODCALLTYPE release(Iface* self) { return InterlockedDecrement(&of(self)->refs); }
  // Every fake's vtable starts here: all slots answer E_NOTIMPL, then the three IUnknown slots are
  // set. Callers then overwrite the slots their fake answers and pass the table into the aggregate
  // initializer.
  static Vtbl* base_vtbl() {
    Vtbl* v = new_vtbl<Vtbl>();
    v->QueryInterface = &query;
    v->AddRef = &add_ref;
    v->Release = &release;
    return v;
  }
};

// A null argument becomes an empty string, so a missing text is recorded as "" rather than handed
// to the std::wstring constructor.
std::wstring copy_text(const wchar_t* s) { return s == nullptr ? std::wstring() : std::wstring(s); }
// The text is allocated with CoTaskMemAlloc, as LPWSTR out-parameters are freed by the caller with
// CoTaskMemFree. The terminator is copied too, so "ab" takes 3 wide characters.
LPWSTR co_text(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return out;
}

// This is the one record for the whole process. The fakes' slots write it, the fake_webview2_*
// exports read it, and fake_webview2_reset replaces it whole.
struct State {
  std::string mode;
  // Each list keeps its calls in order, and fake_webview2_text reads an entry by its index.
  std::vector<std::wstring> filters, posted, executed, scripts;
  std::wstring navigated, source, user_data;
  // Settings are keyed by short names. A name that is absent was never put, and
  // fake_webview2_count reports it as -1.
  std::map<std::string, int> settings;
  // `visible` stays -1 until put_IsVisible is called, then holds 0 or 1. bounds_set and closed
  // count calls.
  int visible = -1, bounds_set = 0, closed = 0;
  // Each handler is the one most recently registered for its event, with a reference taken. While
  // one is null, firing that event does nothing.
  ICoreWebView2WebResourceRequestedEventHandler* on_request = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
  ICoreWebView2ContentLoadingEventHandler* on_content = nullptr;
  ICoreWebView2MoveFocusRequestedEventHandler* on_focus = nullptr;
  // The last response put: status, reason, headers and body.
  int status = 0;
  std::wstring reason, headers;
  // The body holds the bytes read from the response's stream, not wide text.
  std::string body;
};
// A function-local static, so it is built on first use by whichever fake or export comes first.
State& state() {
  static State s;
  return s;
}

// --- the response, the environment's product ---------------------------------------------------
using Response = Fake<ICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponseVtbl>;
// Derives from the Response fake so that put_Response can cast the interface pointer the window
// passes back and read the stored parts.
struct ResponseData : Response {
  int status;
  std::wstring reason, headers;
  std::string body;
};

// --- settings ------------------------------------------------------------------------------------
using Settings = Fake<ICoreWebView2Settings, ICoreWebView2SettingsVtbl>;
// Each put records 1 or 0 under its own name. Every other settings slot, getters included, answers
// E_NOTIMPL.
Settings* new_settings() {
  auto* v = Settings::base_vtbl();
  v->put_IsZoomControlEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
    state().settings["zoom"] = b ? 1 : 0;
    return S_OK;
  };
  v->put_AreDevToolsEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
    state().settings["devtools"] = b ? 1 : 0;
    return S_OK;
  };
  v->put_IsStatusBarEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
    state().settings["statusbar"] = b ? 1 : 0;
    return S_OK;
  };
  v->put_IsWebMessageEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
    state().settings["webmessage"] = b ? 1 : 0;
    return S_OK;
  };
  v->put_AreDefaultScriptDialogsEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
    state().settings["scriptdialogs"] = b ? 1 : 0;
    return S_OK;
  };
  // Aggregate order is vtable first, then iid; refs keeps its default of 1.
  return new Settings{v, &IID_ICoreWebView2Settings};
}

// --- the web view --------------------------------------------------------------------------------
using View = Fake<ICoreWebView2, ICoreWebView2Vtbl>;
// Declared ahead because navigate and fire_content_loading pass the view as the event's sender.
View* the_view();

void fire_content_loading() {
  using Args = Fake<ICoreWebView2ContentLoadingEventArgs, ICoreWebView2ContentLoadingEventArgsVtbl>;
  // Only the IUnknown slots answer here, so the handler learns nothing but that content began
  // loading.
  auto* args = new Args{Args::base_vtbl(), &IID_ICoreWebView2ContentLoadingEventArgs};
  if (state().on_content) state().on_content->lpVtbl->Invoke(state().on_content, the_view()->as(), args->as());
}

// `uri` is what get_Uri reports. `cancel` records the handler's put_Cancel and is read after
// Invoke returns.
struct NavigationArgs : Fake<ICoreWebView2NavigationStartingEventArgs, ICoreWebView2NavigationStartingEventArgsVtbl> {
  std::wstring uri;
  BOOL cancel = FALSE;
};

// NavigationStarting, and when it is let through the document's commit.
int navigate(const wchar_t* uri) {
  // The window's handler runs inside Invoke, so args->cancel already holds its decision when it is
  // checked. A cancelled navigation leaves `source` at the previous page and fires no
  // ContentLoading. A let-through "index.html#/voters" moves `source` and fires ContentLoading,
  // which the tests count as a second load.
  auto* v = NavigationArgs::base_vtbl();
  v->get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* out) -> HRESULT {
    *out = co_text(reinterpret_cast<NavigationArgs*>(self)->uri);
    return S_OK;
  };
  v->put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL c) -> HRESULT {
    reinterpret_cast<NavigationArgs*>(self)->cancel = c;
    return S_OK;
  };
  auto* args = new NavigationArgs{{v, &IID_ICoreWebView2NavigationStartingEventArgs}, copy_text(uri)};
  if (state().on_navigation) state().on_navigation->lpVtbl->Invoke(state().on_navigation, the_view()->as(), args->as());
  if (args->cancel) return 1;
  // Updated only after the handler lets the navigation through, so get_Source reports the last
  // committed page.
  state().source = copy_text(uri);
  fire_content_loading();
  return 0;
}

View* make_view() {
  auto* v = View::base_vtbl();
  // One settings object serves every call through a static, and no reference is added for the
  // caller.
  v->get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** out) -> HRESULT {
    static Settings* s = new_settings();
    *out = s->as();
    return S_OK;
  };
  // Filters are recorded in call order, and the resource context argument is ignored.
  v->AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
    state().filters.push_back(copy_text(uri));
    return S_OK;
  };
  // The registration token is left untouched, as in every add_* slot here.
  v->add_WebResourceRequested = [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler* h,
                                   EventRegistrationToken*) -> HRESULT {
    h->lpVtbl->AddRef(h);
    state().on_request = h;
    return S_OK;
  };
  v->add_WebMessageReceived = [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler* h,
                                 EventRegistrationToken*) -> HRESULT {
    h->lpVtbl->AddRef(h);
    state().on_message = h;
    return S_OK;
  };
  v->add_NavigationStarting = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventHandler* h,
                                 EventRegistrationToken*) -> HRESULT {
    h->lpVtbl->AddRef(h);
    state().on_navigation = h;
    return S_OK;
  };
  v->add_NewWindowRequested = [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventHandler* h,
                                 EventRegistrationToken*) -> HRESULT {
    h->lpVtbl->AddRef(h);
    state().on_new_window = h;
    return S_OK;
  };
  v->add_ContentLoading = [](ICoreWebView2*, ICoreWebView2ContentLoadingEventHandler* h,
                             EventRegistrationToken*) -> HRESULT {
    h->lpVtbl->AddRef(h);
    state().on_content = h;
    return S_OK;
  };
  // Records the script, then completes at once on the caller's thread with a fixed id. The
  // window's completion therefore runs before this call returns.
  v->AddScriptToExecuteOnDocumentCreated = [](ICoreWebView2* self, LPCWSTR script,
                                              ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h)
      -> HRESULT {
    state().scripts.push_back(copy_text(script));
    if (h) h->lpVtbl->Invoke(h, S_OK, L"script-1");
    (void)self;
    return S_OK;
  };
  // Records the requested address, then takes the same path as a page's navigation, so the
  // window's own NavigationStarting handler sees the start page too. `navigated` is kept even when
  // that handler cancels; `source` is not.
  v->Navigate = [](ICoreWebView2*, LPCWSTR uri) -> HRESULT {
    state().navigated = copy_text(uri);
    navigate(uri);
    return S_OK;
  };
  // Records the script and completes synchronously with the JSON result "null".
  v->ExecuteScript = [](ICoreWebView2*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) -> HRESULT {
    state().executed.push_back(copy_text(script));
    if (h) h->lpVtbl->Invoke(h, S_OK, L"null");
    return S_OK;
  };
  v->PostWebMessageAsJson = [](ICoreWebView2*, LPCWSTR json) -> HRESULT {
    state().posted.push_back(copy_text(json));
    return S_OK;
  };
  // Each call returns a fresh CoTaskMem copy of the last committed address.
  v->get_Source = [](ICoreWebView2*, LPWSTR* out) -> HRESULT {
    *out = co_text(state().source);
    return S_OK;
  };
  return new View{v, &IID_ICoreWebView2};
}
// The view is created on first call and lives for the process. A reset clears State but not this
// object or its references.
View* the_view() {
  static View* v = make_view();
  return v;
}

// --- the controller ------------------------------------------------------------------------------
using Controller = Fake<ICoreWebView2Controller, ICoreWebView2ControllerVtbl>;
// Lazily built like the view. put_Bounds only counts calls and does not keep the rectangle.
Controller* the_controller() {
  static Controller* c = [] {
    auto* v = Controller::base_vtbl();
    v->put_Bounds = [](ICoreWebView2Controller*, RECT) -> HRESULT {
      state().bounds_set += 1;
      return S_OK;
    };
    v->put_IsVisible = [](ICoreWebView2Controller*, BOOL b) -> HRESULT {
      state().visible = b ? 1 : 0;
      return S_OK;
    };
    // Adds a reference to the view, as a getter's caller later releases it.
    v->get_CoreWebView2 = [](ICoreWebView2Controller*, ICoreWebView2** out) -> HRESULT {
      *out = the_view()->as();
      InterlockedIncrement(&the_view()->refs);
      return S_OK;
    };
    v->add_MoveFocusRequested = [](ICoreWebView2Controller*, ICoreWebView2MoveFocusRequestedEventHandler* h,
                                   EventRegistrationToken*) -> HRESULT {
      h->lpVtbl->AddRef(h);
      state().on_focus = h;
      return S_OK;
    };
    // These two succeed without recording anything.
    v->MoveFocus = [](ICoreWebView2Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT { return S_OK; };
    v->NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
    // Only counts the call; the controller stays usable for the next window.
    v->Close = [](ICoreWebView2Controller*) -> HRESULT {
      state().closed += 1;
      return S_OK;
    };
    return new Controller{v, &IID_ICoreWebView2Controller};
  }();
  return c;
}

// --- the environment -----------------------------------------------------------------------------
using Environment = Fake<ICoreWebView2Environment, ICoreWebView2EnvironmentVtbl>;
Environment* the_environment() {
  static Environment* e = [] {
    auto* v = Environment::base_vtbl();
    // The mode stored when the environment was created decides the result. "controller-fails"
    // completes with E_FAIL and no controller; any other mode completes with the shared
    // controller. The completion is synchronous, the call itself answers S_OK either way, and the
    // parent window is ignored.
    v->CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) -> HRESULT {
      if (state().mode == "controller-fails") {
        h->lpVtbl->Invoke(h, E_FAIL, nullptr);
      } else {
        h->lpVtbl->Invoke(h, S_OK, the_controller()->as());
      }
      return S_OK;
    };
    // Copies status, reason, headers and the whole body into a new ResponseData. The stream is
    // rewound first, so content written and left at its end is still read in full. Reading stops
    // at the first failing or empty read: a 100000-byte stream takes reads of 65536 and 34464
    // bytes, then an empty one.
    v->CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                      LPCWSTR headers, ICoreWebView2WebResourceResponse** out) -> HRESULT {
      auto* r = new ResponseData{{Response::base_vtbl(), &IID_ICoreWebView2WebResourceResponse}, status,
                                 copy_text(reason), copy_text(headers), {}};
      if (content != nullptr) {
        LARGE_INTEGER zero{};
        content->lpVtbl->Seek(content, zero, STREAM_SEEK_SET, nullptr);
        char buf[65536];
        ULONG got = 0;
        while (SUCCEEDED(content->lpVtbl->Read(content, buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
      }
      *out = r->as();
      return S_OK;
    };
    return new Environment{v, &IID_ICoreWebView2Environment};
  }();
  return e;
}

// --- the events' arguments -------------------------------------------------------------------------
struct RequestArgs
    : Fake<ICoreWebView2WebResourceRequestedEventArgs, ICoreWebView2WebResourceRequestedEventArgsVtbl> {
  ICoreWebView2WebResourceRequest* request;
  ResponseData* response = nullptr;
};
struct Request : Fake<ICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequestVtbl> {
  std::wstring uri;
};

struct MessageArgs : Fake<ICoreWebView2WebMessageReceivedEventArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl> {
  std::wstring source, text;
};

struct WindowArgs : Fake<ICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl> {
  std::wstring uri;
  BOOL handled = FALSE;
};

}  // namespace

extern "C" {

// The browser folder and the options are ignored. It records the user-data folder, then acts by
// mode. "missing-runtime" fails the call itself and never invokes the completion.
// "completion-missing" answers S_OK, but the completion carries the error and no environment. Any
// other mode completes synchronously with the shared environment.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // The process's own environment (the C runtime's copy does not see later changes).
  char mode[64] = "";
  // `mode` starts empty, so an unset variable leaves it empty, which selects the working path.
  GetEnvironmentVariableA("TOVANA_FAKE_WEBVIEW2", mode, sizeof mode);
  // Stored here so that CreateCoreWebView2Controller and
  // GetAvailableCoreWebView2BrowserVersionString later see the same mode.
  state().mode = mode;
  state().user_data = copy_text(user_data);
  if (state().mode == "missing-runtime") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (state().mode == "completion-missing") {
    done->lpVtbl->Invoke(done, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    return S_OK;
  }
  done->lpVtbl->Invoke(done, S_OK, the_environment()->as());
  return S_OK;
}

// Reads the mode stored by the last environment creation, so it reports a missing runtime only
// after such a creation, and never after a reset.
__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* out) {
  *out = state().mode == "missing-runtime" ? nullptr : co_text(L"0.0.0.0 fake");
  return state().mode == "missing-runtime" ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
}

// Forgets everything recorded (a test's next window starts from nothing).
__declspec(dllexport) void fake_webview2_reset() { state() = State{}; }

// What the window asked: "filter", "script", "posted", "executed" (by index), "navigated",
// "source", "user_data".
__declspec(dllexport) const wchar_t* fake_webview2_text(const char* what, int index) {
  // The returned pointer stays valid only until the next call, which overwrites this buffer.
  static std::wstring out;
  State& s = state();
  const std::string w = what;
  const std::vector<std::wstring>* list = w == "filter" ? &s.filters : w == "script" ? &s.scripts
                                          : w == "posted" ? &s.posted : w == "executed" ? &s.executed : nullptr;
  if (list != nullptr) {
    // A negative or out-of-range index gives "".
    out = index >= 0 && static_cast<size_t>(index) < list->size() ? (*list)[static_cast<size_t>(index)] : L"";
  } else {
    // An unknown name gives "".
    out = w == "navigated" ? s.navigated : w == "source" ? s.source : w == "user_data" ? s.user_data : L"";
  }
  return out.c_str();
}

// Counts and flags: the lists' lengths, "visible", "bounds", "closed", and the settings
// ("zoom", "devtools", "statusbar", "webmessage", "scriptdialogs"; -1 when never set).
__declspec(dllexport) int fake_webview2_count(const char* what) {
  // List lengths are checked first, then the three flags. Any other name is looked up among the
  // settings, so an unknown name also answers -1.
  State& s = state();
  const std::string w = what;
  if (w == "filter") return static_cast<int>(s.filters.size());
  if (w == "script") return static_cast<int>(s.scripts.size());
  if (w == "posted") return static_cast<int>(s.posted.size());
  if (w == "executed") return static_cast<int>(s.executed.size());
  if (w == "visible") return s.visible;
  if (w == "bounds") return s.bounds_set;
  if (w == "closed") return s.closed;
  auto it = s.settings.find(w);
  return it == s.settings.end() ? -1 : it->second;
}

// A request of the page for `uri`: 1 and the response's parts when the window put one.
__declspec(dllexport) int fake_webview2_request(const wchar_t* uri, int* status, const wchar_t** headers,
                                                const char** body, size_t* body_size) {
  // Each call builds a new request and new arguments, then invokes the window's handler
  // synchronously with the view as sender. It answers 0 when no handler is registered or the
  // handler put no response.
  auto* rv = Request::base_vtbl();
  rv->get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* out) -> HRESULT {
    *out = co_text(reinterpret_cast<Request*>(self)->uri);
    return S_OK;
  };
  auto* request = new Request{{rv, &IID_ICoreWebView2WebResourceRequest}, copy_text(uri)};
  auto* av = RequestArgs::base_vtbl();
  av->get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceRequest** out) -> HRESULT {
    *out = reinterpret_cast<RequestArgs*>(self)->request;
    (*out)->lpVtbl->AddRef(*out);
    return S_OK;
  };
  av->put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse* r) -> HRESULT {
    // Casts back to ResponseData, so only a response made by this environment's
    // CreateWebResourceResponse can be read here.
    reinterpret_cast<RequestArgs*>(self)->response = reinterpret_cast<ResponseData*>(r);
    return S_OK;
  };
  auto* args = new RequestArgs{{av, &IID_ICoreWebView2WebResourceRequestedEventArgs}, request->as()};
  State& s = state();
  if (s.on_request) s.on_request->lpVtbl->Invoke(s.on_request, the_view()->as(), args->as());
  if (args->response == nullptr) return 0;
  // The parts are copied into State, so the pointers handed to the caller stay valid until the
  // next request or reset.
  s.status = args->response->status;
  s.headers = args->response->headers;
  s.body = args->response->body;
  *status = s.status;
  *headers = s.headers.c_str();
  *body = s.body.data();
  *body_size = s.body.size();
  return 1;
}

// A message posted by the document at `source`.
__declspec(dllexport) void fake_webview2_message(const wchar_t* source, const wchar_t* text) {
  // The handler runs synchronously. TryGetWebMessageAsString hands it the raw text exactly as
  // given, call number included.
  auto* v = MessageArgs::base_vtbl();
  v->get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
    *out = co_text(reinterpret_cast<MessageArgs*>(self)->source);
    return S_OK;
  };
  v->TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
    *out = co_text(reinterpret_cast<MessageArgs*>(self)->text);
    return S_OK;
  };
  auto* args = new MessageArgs{{v, &IID_ICoreWebView2WebMessageReceivedEventArgs}, copy_text(source), copy_text(text)};
  if (state().on_message) state().on_message->lpVtbl->Invoke(state().on_message, the_view()->as(), args->as());
}

// A navigation of the page to `uri`: 1 when the window cancelled it.
__declspec(dllexport) int fake_webview2_navigate(const wchar_t* uri) { return navigate(uri); }

// A new window asked for by the page: 1 when the window handled it (so none opens).
__declspec(dllexport) int fake_webview2_new_window(const wchar_t* uri) {
  // `handled` stays FALSE unless the window's handler puts it, so with no handler registered this
  // answers 0.
  auto* v = WindowArgs::base_vtbl();
  v->get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* out) -> HRESULT {
    *out = co_text(reinterpret_cast<WindowArgs*>(self)->uri);
    return S_OK;
  };
  v->put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL h) -> HRESULT {
    reinterpret_cast<WindowArgs*>(self)->handled = h;
    return S_OK;
  };
  auto* args = new WindowArgs{{v, &IID_ICoreWebView2NewWindowRequestedEventArgs}, copy_text(uri)};
  if (state().on_new_window) state().on_new_window->lpVtbl->Invoke(state().on_new_window, the_view()->as(), args->as());
  return args->handled ? 1 : 0;
}

}  // extern "C"
