// tovana-desktop.exe: the windowed program on Windows. As on Linux, `run` builds the application
// context on a thread of its own, creates the runtime state, the page bridge with its plugin
// commands and the window, starts the local service and runs the event loop until the window is
// destroyed, which stops the service. When the web view cannot be made (no WebView2 runtime, no
// loader beside the program, or the view fails) the program records the failure in its log, stops
// its service, says so in a message box and ends.
#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/commands.h"
#include "core/desktop_window.h"
#include "core/first_start.h"
#include "core/manifest.h"
#include "core/page_bridge.h"
#include "core/plugins.h"
#include "core/runtime_state.h"
#include "core/supervisor.h"
#include "core/updater_plugin.h"
#include "platform/windows/main_thread.h"
#include "platform/windows/update_client.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_clock.h"
#include "platform/windows/win_dialogs.h"
#include "platform/windows/win_folders.h"
#include "platform/windows/win_launcher.h"
#include "platform/windows/win_opener.h"
#include "platform/windows/win_process.h"
#ifdef TOVANA_HAVE_WEBVIEW2
#include "platform/windows/webview2_window.h"
#endif

namespace tovana::shell {

namespace {

constexpr const char* kProgramTitle = "Tovana Desktop";
// Support codes of the window (the service's are in core/supervisor.h).
constexpr Failure kWebViewMissing{
    "WEB_VIEW_RUNTIME_MISSING",
    "Tovana Desktop cannot open its window: the Microsoft Edge WebView2 Runtime is not installed on this "
    "computer.\n\nAsk your IT support to install the WebView2 Runtime, then start Tovana Desktop again."};
constexpr Failure kWebViewFailed{
    "WEB_VIEW_FAILED",
    "Tovana Desktop could not open its window.\n\nRestart the computer and start Tovana Desktop again. If this "
    "keeps happening, give your IT support the code WEB_VIEW_FAILED."};

void show_error(const std::string& text) {
  MessageBoxW(nullptr, platform::to_wide(text).c_str(), platform::to_wide(kProgramTitle).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The context is large: it is built on a thread with an 8 MiB stack, never on the main thread's.
std::optional<AppContext> context_on_own_thread(std::string& why) {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  HANDLE t = CreateThread(
      nullptr, 8u * 1024u * 1024u,
      [](void* p) -> DWORD {
        static_cast<Job*>(p)->result.emplace(build_context());
        return 0;
      },
      &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (t == nullptr) {
    why = platform::win_error("create a thread with an 8 MiB stack").text();
    return std::nullopt;
  }
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  if (!job.result || !job.result->ok()) {
    why = job.result ? job.result->error().text() : std::string("no result");
    return std::nullopt;
  }
  return std::move(**job.result);
}

}  // namespace

int run() {
  // Before anything else: an installation cut off half-way is undone, and when that put this very
  // program's file back the program now in its place runs instead.
  platform::WinProcess process;
  std::optional<platform::InstalledPairRecovery> recovery = platform::recover_windows_programs();
  if (recovery && recovery->restart) {
    Status s = process.restart();
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    recovery.reset();  // this program is not of the pair in place: no service beside it
  }

  std::string why;
  std::optional<AppContext> made = context_on_own_thread(why);
  if (!made) {
    show_error("Tovana Desktop could not start: " + why);
    return 101;
  }
  AppContext& ctx = *made;

  // The runtime state: snapshot "starting", no child, generation 0.
  platform::WinLauncher launcher;
  auto folders = std::make_shared<platform::WinFolders>(ctx.identifier);
  AppHandle app = std::make_shared<Application>(Platform{launcher, folders, std::make_shared<platform::WinClock>()});

  auto nonce = make_bridge_nonce();
  if (!nonce.ok()) {
    show_error("Tovana Desktop could not start: " + nonce.error().text());
    return 101;
  }
  PageBridge bridge(ctx.permissions, app_command_runner(app), *nonce);

  platform::MainThreadTasks tasks;
  platform::WinOpener opener;
  int exit_code = 0;
  // The updater's threads, joined once the window is gone and before what their work uses goes.
  ThreadKeeper updater_threads;

  platform::WebWindowHandlers handlers = window_handlers(bridge, ctx, opener, app);

  // The window could not be had: recorded, the service stopped, the user told; then the program ends.
  auto window_failed = [&](const Failure& failure) {
    append_failure_line(*app, failure.code);
    stop_local_service_and_wait(*app);
    show_error(std::string(failure.message));
    exit_code = 1;
  };

#ifdef TOVANA_HAVE_WEBVIEW2
  platform::WebView2Options options;
  auto local = platform::local_app_dir(ctx.identifier);
  if (local.ok()) options.user_data_folder = *local;
  options.failed = [&](const std::string&, bool runtime_missing) {
    window_failed(runtime_missing ? kWebViewMissing : kWebViewFailed);
  };
  platform::WebWindowSpec spec =
      window_spec(ctx, std::string(platform::kWebView2Origin), bridge.script(platform::webview2_bridge_transport()));
  auto window = std::make_unique<platform::WebView2Window>(spec, handlers, options);
  platform::WinDialogs dialogs(window->hwnd(), tasks);
  register_window_commands(bridge, dialogs, opener, ctx, app, *window, process, exit_code);
  // Once the installer has the new files, the program ends for it (which then starts the new one).
  UpdaterDeps updates = platform::windows_updater_deps(ctx, [&tasks, app, &window] {
    tasks.post([app, &window] {
      stop_local_service_and_wait(*app);
      window->close();
    });
  });
  updates.post = [&tasks](std::function<void()> task) { tasks.post(std::move(task)); };
  updates.evaluate = [&window](const std::string& script) { window->evaluate(script); };
  updates.adopt = [&updater_threads](std::thread t) { updater_threads.adopt(std::move(t)); };
  register_updater_commands(bridge, std::move(updates));

  // Never a desktop program of one release beside a service of another: the window says why.
  if (!recovery) app->hold_service(kUpdateUnfinished);
  // The set-up hook: the service starts while the pages load.
  start_local_service(app);
  if (recovery && recovery->trial) {
    watch_first_start(app, platform::installed_pair_steps([&process] { return process.restart(); }),
                      [&tasks](std::chrono::milliseconds period, std::function<bool()> tick) {
                        if (!tasks.every(period, std::move(tick))) {
                          std::fprintf(stderr, "Tovana could not watch the first start of its new programs\n");
                        }
                      });
  }
  window->run();
  window.reset();
#else
  // This build has no web view SDK (scripts/build-windows said so): the program says it has no window.
  start_local_service(app);
  window_failed(kWebViewFailed);
#endif
  return exit_code;
}

}  // namespace tovana::shell

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
  // "--version" answers on standard output, as on Linux (the release script asks it).
  if (command_line != nullptr && std::wstring_view(command_line) == L"--version") {
    const std::string line = std::string(tovana::shell::kDesktopProgramName) + " " +
                             std::string(tovana::shell::kAppVersion) + "\n";
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    return 0;
  }
  // Before any thread or the web view exists.
  tovana::platform::harden_process();
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The web view and the file dialogs want a single-threaded apartment on the window's thread.
  if (FAILED(OleInitialize(nullptr))) return 101;
  const int code = tovana::shell::run();
  OleUninitialize();
  return code;
}
