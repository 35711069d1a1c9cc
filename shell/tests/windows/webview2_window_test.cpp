// The window's wiring to the web view, against the fake loader beside this program
// (fake_webview2_loader.cpp): what it sets and registers, the answers to the pages' requests from
// the embedded assets, the bridge's messages with the sender's origin, the navigation rules and the
// missing-runtime path. The drawing itself needs a real runtime (a Windows machine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <ole2.h>

#include <nlohmann/json.hpp>

#include "common/os.h"
#include "core/desktop_window.h"
#include "core/manifest.h"
#include "core/manifest_assets.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/webview2_window.h"

namespace tovana::shell {
namespace {

using ::testing::HasSubstr;

// The fake's test exports, from the loader the window loaded.
struct Fake {
  // The handle of the loader the window already loaded. It is null before the first window, and
  // text() then answers empty, so a wait can poll it early.
  HMODULE dll = GetModuleHandleW(L"WebView2Loader.dll");
  template <typename F>
  F fn(const char* name) const {
    // The function type given must match the export's signature in the fake loader.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  std::string text(const char* what, int i = 0) const {
    if (dll == nullptr) return {};
    // Converted at once, because the fake's buffer is overwritten by its next text call.
    return platform::to_utf8(fn<const wchar_t* (*)(const char*, int)>("fake_webview2_text")(what, i));
  }
  int count(const char* what) const { return fn<int (*)(const char*)>("fake_webview2_count")(what); }
  struct Answer {
    int status = 0;
    std::string headers, body;
  };
  // Answers nullopt when the window put no response. Headers and body are copied before the next
  // request replaces the fake's copies, and the body is assigned by size, so zero bytes survive.
  std::optional<Answer> request(const std::string& uri) const {
    Answer a;
    const wchar_t* headers = nullptr;
    const char* body = nullptr;
    size_t size = 0;
    auto f = fn<int (*)(const wchar_t*, int*, const wchar_t**, const char**, size_t*)>("fake_webview2_request");
    if (!f(platform::to_wide(uri).c_str(), &a.status, &headers, &body, &size)) return std::nullopt;
    a.headers = platform::to_utf8(headers);
    a.body.assign(body, size);
    return a;
  }
  void message(const std::string& source, const std::string& text) const {
    fn<void (*)(const wchar_t*, const wchar_t*)>("fake_webview2_message")(platform::to_wide(source).c_str(),
                                                                          platform::to_wide(text).c_str());
  }
  // True when the window cancelled the navigation.
  bool navigate(const std::string& uri) const {
    return fn<int (*)(const wchar_t*)>("fake_webview2_navigate")(platform::to_wide(uri).c_str()) != 0;
  }
  // True when the window marked the request handled.
  bool new_window(const std::string& uri) const {
    return fn<int (*)(const wchar_t*)>("fake_webview2_new_window")(platform::to_wide(uri).c_str()) != 0;
  }
};

// Runs the window's messages until `done` holds (the fake answers at once; the cap is generous).
bool pump_until(const std::function<bool()>& done) {
  // The deadline is 60 seconds. `done` is checked before each round, so a condition already true
  // returns at once. Each round drains every pending message, so work the window posted to itself
  // runs, then sleeps 1 ms.
  const ULONGLONG limit = GetTickCount64() + 60000;
  while (!done()) {
    if (GetTickCount64() > limit) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(1);
  }
  return true;
}

// The handlers record into these fields: `messages` holds (payload, trusted) pairs, `last_reply`
// the reply function of the latest bridge message, and `failure` the (reason, missing) pair from
// options.failed.
struct Window : ::testing::Test {
  AppContext ctx = *build_context();
  std::vector<std::tuple<std::string, bool>> messages;
  std::vector<std::string> external;
  std::function<void(std::string)> last_reply;
  int loaded = 0, destroyed = 0;
  std::optional<std::pair<std::string, bool>> failure;
  std::unique_ptr<platform::WebView2Window> window;

  // The order matters. The fake's record is cleared, then the mode is set, then the window is
  // built, which loads the fake and reads the mode.
  void open(const char* mode = nullptr) {
    // The fake is the process's: what an earlier window left is forgotten first. (The first
    // window loads it, so there is nothing to forget then.)
    if (HMODULE dll = GetModuleHandleW(L"WebView2Loader.dll")) {
      reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "fake_webview2_reset")))();
    }
    // Passing null removes the variable. This writes the process environment block, which the fake
    // reads with GetEnvironmentVariableA.
    SetEnvironmentVariableW(L"TOVANA_FAKE_WEBVIEW2", mode == nullptr ? nullptr : platform::to_wide(mode).c_str());
    platform::WebWindowHandlers h;
    h.serve = serve_pages;
    h.message = [this](std::string m, bool trusted, std::function<void(std::string)> reply) {
      messages.emplace_back(std::move(m), trusted);
      last_reply = std::move(reply);
    };
    h.document_loaded = [this] { ++loaded; };
    h.external_url = [this](const std::string& url) { external.push_back(url); };
    h.destroyed = [this] { ++destroyed; };
    platform::WebView2Options o;
    o.user_data_folder = "C:\\users\\clerk\\AppData\\Local\\com.quenmarro.tovana";
    o.failed = [this](const std::string& why, bool missing) { failure.emplace(why, missing); };
    // The marker script given as the bridge is what the tests later find among the fake's recorded
    // scripts.
    window = std::make_unique<platform::WebView2Window>(
        window_spec(ctx, std::string(platform::kWebView2Origin), "/* the bridge */"), h, o);
  }
  void TearDown() override {
    // The window is destroyed before the mode is cleared.
    window.reset();
    SetEnvironmentVariableW(L"TOVANA_FAKE_WEBVIEW2", nullptr);
  }
};

TEST_F(Window, WiresTheViewAsTheDesktopFrameworkDoes) {
  open();
  // A fresh Fake is built on each poll, because the loader's handle exists only once the window
  // has loaded it.
  ASSERT_TRUE(pump_until([&] { return !Fake{}.text("navigated").empty() || failure; }) && !failure)
      << (failure ? failure->first : "no navigation");
  Fake fake;
  EXPECT_EQ(fake.text("navigated"), "http://tovana.localhost/index.html");
  EXPECT_EQ(fake.text("user_data"), "C:\\users\\clerk\\AppData\\Local\\com.quenmarro.tovana");
  // Both local origins are answered by the window, nothing else.
  ASSERT_EQ(fake.count("filter"), 2);
  EXPECT_EQ(fake.text("filter", 0), "http://tovana.localhost/*");
  EXPECT_EQ(fake.text("filter", 1), "https://tovana.localhost/*");
  EXPECT_EQ(fake.count("zoom"), 0);
  EXPECT_EQ(fake.count("devtools"), 0);
  EXPECT_EQ(fake.count("statusbar"), 0);
  EXPECT_EQ(fake.count("scriptdialogs"), 1);  // prompt stays the web view's own
  ASSERT_EQ(fake.count("script"), 1);
  EXPECT_EQ(fake.text("script"), "/* the bridge */");
  EXPECT_EQ(fake.count("visible"), 1);
  EXPECT_GE(fake.count("bounds"), 1);
  EXPECT_EQ(loaded, 1);  // the start page's commit
  // The window's title, and its minimum kept however small it is asked to be (96 dpi here).
  wchar_t title[128];
  GetWindowTextW(window->hwnd(), title, 128);
  EXPECT_EQ(platform::to_utf8(title), "Tovana Desktop");
  // Asks for 100 by 100 pixels; the window must still report an inner size of at least the
  // context's minimum.
  SetWindowPos(window->hwnd(), nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  auto [w, h] = window->inner_size();
  EXPECT_GE(w, ctx.window.min_width);
  EXPECT_GE(h, ctx.window.min_height);
  EXPECT_FALSE(failure.has_value());
  // Closing is synchronous: the destroyed handler has run once and the controller's Close is
  // recorded.
  window->close();
  EXPECT_EQ(destroyed, 1);
  EXPECT_GE(fake.count("closed"), 1);
}

TEST_F(Window, AnswersEveryAssetWithItsHeadersAndEveryOtherPath404) {
  open();
  ASSERT_TRUE(pump_until([&] { return !Fake{}.text("navigated").empty() || failure; }) && !failure)
      << (failure ? failure->first : "no navigation");
  Fake fake;
  ASSERT_FALSE(page_assets().empty());
  for (const EmbeddedAsset& a : page_assets()) {
    SCOPED_TRACE(std::string(a.path));
    // The query and fragment must be ignored, so "?v=1#top" still resolves the asset itself.
    auto got = fake.request("http://tovana.localhost" + std::string(a.path) + "?v=1#top");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_THAT(got->headers, HasSubstr("Content-Type: " + std::string(a.content_type) + "\r\n"));
    EXPECT_THAT(got->headers, HasSubstr("Content-Security-Policy: "));
    EXPECT_EQ(got->body.size(), a.raw_size);
    EXPECT_EQ(got->body, serve_page_asset(a.path).body);
  }
  auto index = fake.request("http://tovana.localhost/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(index->headers, HasSubstr("Content-Security-Policy: " + content_security_policy_for("/index.html")));
  // A missing path, the https scheme, an explicit port and a longer host all get 404 with an empty
  // body.
  for (const char* other : {"http://tovana.localhost/nothing-here.js", "https://tovana.localhost/index.html",
                            "http://tovana.localhost:8080/index.html", "http://tovana.localhost.example/index.html"}) {
    SCOPED_TRACE(other);
    auto got = fake.request(other);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 404);
    EXPECT_THAT(got->headers, HasSubstr("Content-Security-Policy: default-src 'none'\r\n"));
    EXPECT_EQ(got->body, "");
  }
}

TEST_F(Window, BridgeMessagesAreTrustedOnlyFromThePagesOrigin) {
  open();
  ASSERT_TRUE(pump_until([&] { return !Fake{}.text("navigated").empty() || failure; }) && !failure)
      << (failure ? failure->first : "no navigation");
  Fake fake;
  const int posted_before = fake.count("posted");
  // The bridge's form is "<call number> <payload>": the number is taken off and only the payload
  // reaches the handler.
  fake.message("http://tovana.localhost/index.html", "7 {\"cmd\":\"desktop_runtime\"}");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_tuple(std::string("{\"cmd\":\"desktop_runtime\"}"), true));
  // The answer goes back to the page matched by its call number.
  last_reply("{\"ok\":true,\"value\":\"<&>\"}");
  ASSERT_EQ(fake.count("posted"), posted_before + 1);
  auto posted = nlohmann::json::parse(fake.text("posted", posted_before));
  // The reply text is posted as a string inside {call, answer}, not parsed into JSON.
  EXPECT_EQ(posted, (nlohmann::json{{"call", 7}, {"answer", "{\"ok\":true,\"value\":\"<&>\"}"}}));
  for (const char* source : {"https://tovana.localhost/index.html", "http://tovana.localhost.example/",
                             "http://evil.example/", "http://tovana.localhost:81/", "about:blank"}) {
    // Other origins still deliver the payload, but marked untrusted.
    fake.message(source, "8 x");
    EXPECT_EQ(messages.back(), std::make_tuple(std::string("x"), false)) << source;
  }
  // Not the bridge's form: nothing reaches the bridge.
  const size_t seen = messages.size();
  // A text with no separator, a leading space, no space after the number, a 17-digit number or a
  // negative number is dropped.
  for (const char* text : {"x", " 1 x", "1x", "12345678901234567 x", "-1 x"}) fake.message("http://tovana.localhost/", text);
  EXPECT_EQ(messages.size(), seen);
}

TEST_F(Window, NavigationStaysInsideTheOriginAndNoWindowOpens) {
  open();
  ASSERT_TRUE(pump_until([&] { return !Fake{}.text("navigated").empty() || failure; }) && !failure)
      << (failure ? failure->first : "no navigation");
  Fake fake;
  // A same-origin address with a fragment is let through and counts as the second load.
  EXPECT_FALSE(fake.navigate("http://tovana.localhost/index.html#/voters"));
  EXPECT_EQ(loaded, 2);
  for (const char* away : {"https://example.org/", "mailto:ada@example.org", "file:///C:/Windows/win.ini",
                           "https://tovana.localhost/index.html", "javascript:alert(1)"}) {
    EXPECT_TRUE(fake.navigate(away)) << away;
  }
  // Addresses of the opener's schemes go to the system's handler (the program checks its scope).
  EXPECT_EQ(external, (std::vector<std::string>{"https://example.org/", "mailto:ada@example.org",
                                                 "https://tovana.localhost/index.html"}));
  // A new window is always refused, even for the pages' own origin, and loads nothing.
  EXPECT_TRUE(fake.new_window("https://example.org/"));
  EXPECT_TRUE(fake.new_window("http://tovana.localhost/index.html"));
  EXPECT_EQ(loaded, 2);
  // A script runs only while the pages' document is shown.
  const int executed = fake.count("executed");
  // The fake completes ExecuteScript synchronously, so the count grows before evaluate returns.
  window->evaluate("1");
  EXPECT_EQ(fake.count("executed"), executed + 1);
}

// Each mode must report the failure with the right missing flag and destroy the window. The
// fixture's counters are reset by hand between cases.
TEST_F(Window, ARuntimeThatIsMissingOrFailingClosesTheWindowAfterSayingSo) {
  struct Case {
    const char* mode;
    bool missing;
  };
  for (const Case& c : {Case{"missing-runtime", true}, Case{"completion-missing", true}, Case{"controller-fails", false}}) {
    SCOPED_TRACE(c.mode);
    failure.reset();
    destroyed = 0;
    open(c.mode);
    ASSERT_TRUE(pump_until([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->second, c.missing);
    EXPECT_THAT(failure->first, HasSubstr(c.missing ? "0x80070002" : "0x80004005"));
    EXPECT_EQ(destroyed, 1);
    window->run();  // returns at once: the window is gone
    window.reset();
  }
}

TEST(WebView2Window, RequestPathsAndOrigins) {
  EXPECT_EQ(platform::pages_request_path("http://tovana.localhost/index.html"), "/index.html");
  EXPECT_EQ(platform::pages_request_path("http://tovana.localhost/assets/a.js?x=1"), "/assets/a.js");
  EXPECT_EQ(platform::pages_request_path("http://tovana.localhost/a#b"), "/a");
  // A bare origin maps to "/", while is_pages_uri below rejects that same address.
  EXPECT_EQ(platform::pages_request_path("http://tovana.localhost"), "/");
  for (const char* other : {"https://tovana.localhost/index.html", "http://tovana.localhost:80/index.html",
                            "http://tovana.localhostx/index.html", "http://127.0.0.1/index.html", ""}) {
    // Any other scheme, port, host or address, and the empty string, give "".
    EXPECT_EQ(platform::pages_request_path(other), "") << other;
  }
  EXPECT_TRUE(platform::is_pages_uri("http://tovana.localhost/index.html"));
  EXPECT_FALSE(platform::is_pages_uri("http://tovana.localhost"));
  EXPECT_FALSE(platform::is_pages_uri("http://tovana.localhost.example/"));
  // The transport script itself checks the page's origin before sending.
  EXPECT_THAT(platform::webview2_bridge_transport(), HasSubstr("location.origin !== \"http://tovana.localhost\""));
}

}  // namespace
}  // namespace tovana::shell

int main(int argc, char** argv) {
  // A fault ends the program with its place on standard error, never in a debugger's wait.
  tovana::os::hardenProcess();
  // OLE is set up on this thread before any test runs and torn down after all have run.
  OleInitialize(nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  OleUninitialize();
  return rc;
}
