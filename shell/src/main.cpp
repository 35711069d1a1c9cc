// tovana-desktop: the windowed program. `run` completes an interrupted update, builds the
// application context on a thread of its own, creates the runtime state, the page bridge with its
// plugin commands and the window, starts the local service and runs the event loop until the
// window is destroyed, which stops the service. `--version` prints the program's name and version.
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "core/desktop_window.h"
#include "core/first_start.h"
#include "core/manifest.h"
#include "core/manifest_assets.h"
#include "core/page_bridge.h"
#include "core/plugins.h"
#include "core/runtime_state.h"
#include "core/supervisor.h"
#include "core/updater_plugin.h"
#include "platform/linux/gio_launcher.h"
#include "platform/linux/gio_opener.h"
#include "platform/linux/gtk_dialogs.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/posix_process.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/update_client.h"
#include "platform/linux/xdg_folders.h"
#ifdef TOVANA_TEST_HOOKS
#include "test_hooks.h"
#endif

namespace tovana::shell {

namespace {

constexpr size_t kContextStack = 8u * 1024u * 1024u;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The context is large; it is built on a thread with an 8 MiB stack, never on the main thread's.
AppContext context_on_own_thread() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result.emplace(build_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    die("error: failed to create the generated application context: " +
        (job.result ? job.result->error().text() : std::string("no result")));
  }
  return std::move(**job.result);
}

// The updater on the manifest's endpoint and key, with the system's trust store; its work runs on
// threads of its own and comes back to the main loop for the pages.
#ifdef TOVANA_TEST_HOOKS
// The automation build only: an update server of the tests, with its own authority and key.
class TestTrustFetcher final : public platform::CurlUpdateFetcher {
 public:
  explicit TestTrustFetcher(std::string ca) { ca_file_ = std::move(ca); }
};
#endif

UpdaterDeps updater_deps(const AppContext& ctx, platform::WebWindow& window, ThreadKeeper& keeper) {
  UpdaterDeps d;
  d.fetcher = std::make_shared<platform::CurlUpdateFetcher>();
  d.endpoint = ctx.plugins["updater"]["endpoints"][0].get<std::string>();
  d.public_key_base64 = ctx.plugins["updater"]["pubkey"].get<std::string>();
  d.current_version = ctx.version;
#ifdef TOVANA_TEST_HOOKS
  if (const char* v = std::getenv("TOVANA_TEST_CURRENT_VERSION")) d.current_version = v;
  if (const char* e = std::getenv("TOVANA_TEST_UPDATE_ENDPOINT")) d.endpoint = e;
  if (const char* k = std::getenv("TOVANA_TEST_UPDATE_PUBKEY")) d.public_key_base64 = k;
  if (const char* ca = std::getenv("TOVANA_TEST_UPDATE_CA")) d.fetcher = std::make_shared<TestTrustFetcher>(ca);
#endif
  d.platform = std::string(update_platform_key());
  d.install = [](const std::vector<PackageEntry>& entries) -> Status {
    TOVANA_ASSIGN(auto dir, platform::executable_dir());
    std::function<void(std::string_view)> reached;
#ifdef TOVANA_TEST_HOOKS
    // The automation build only: the process ends at the named step, as a closed window or a
    // power cut would end it.
    if (const char* stop = std::getenv("TOVANA_TEST_UPDATE_STOP_AT")) {
      reached = [stop = std::string(stop)](std::string_view step) {
        if (step == stop) std::_Exit(75);
      };
    }
#endif
    return platform::replace_programs(dir, entries, reached);
  };
  d.rolled_back = []() -> std::optional<RolledBack> {
    auto dir = platform::executable_dir();
    if (!dir.ok()) return std::nullopt;
    return platform::read_rollback(*dir);
  };
  d.rollback_told = [] {
    auto dir = platform::executable_dir();
    if (!dir.ok()) return;
    if (Status s = platform::mark_rollback_told(*dir); !s.ok()) std::fprintf(stderr, "%s\n", s.error().text().c_str());
  };
  d.post = [](std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  };
  d.evaluate = [&window](const std::string& script) { window.evaluate(script); };
  d.adopt = [&keeper](std::thread t) { keeper.adopt(std::move(t)); };
  return d;
}

// Support code of a start that found the update journal unreadable and set it aside.
constexpr std::string_view kJournalSetAside = "UPDATE_JOURNAL_SET_ASIDE";

// Before the service starts: an update interrupted at any step is finished or undone, so that the
// two programs are a pair of one release. When that replaced this very program, the program now
// in its place runs instead. None when neither could be done: the programs in place may be of two
// releases.
std::optional<platform::ProgramsRecovery> recover_interrupted_update(char** argv) {
  auto self = platform::executable_path();
  if (!self.ok()) return platform::ProgramsRecovery{};
  auto recovered = platform::recover_programs(self->parent_path());
  if (!recovered.ok()) {
    std::fprintf(stderr, "%s (%s)\n", recovered.error().text().c_str(), std::string(kUpdateUnfinished.code).c_str());
    return std::nullopt;
  }
  if (recovered->journal_set_aside) {
    std::fprintf(stderr, "The update journal could not be read and was set aside (%s).\n",
                 std::string(kJournalSetAside).c_str());
  }
  Status s = platform::run_current_program(*self, argv);
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.error().text().c_str());
  return *recovered;
}

// The first start of an installed pair, looked at from the main loop.
void watch_installed_pair(const AppHandle& app, const std::filesystem::path& dir, platform::PosixProcess& process) {
  InstalledPairSteps steps{
      [dir] { return platform::confirm_programs(dir); },
      [dir] { return platform::restore_previous_programs(dir); },
      [dir] { return platform::record_rollback(dir, kAppVersion); },
      [&process] { return process.restart(); },
  };
  watch_first_start(app, std::move(steps), [](std::chrono::milliseconds period, std::function<bool()> tick) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
        [](gpointer p) -> gboolean {
          return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::function<bool()>(std::move(tick)), [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  });
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", std::string(kDesktopProgramName).c_str(), std::string(kAppVersion).c_str());
    return 0;
  }
  const std::optional<platform::ProgramsRecovery> recovery = recover_interrupted_update(argv);
  const platform::ProgramsRecovery recovered = recovery.value_or(platform::ProgramsRecovery{});

  // Step 6 comes first here: nothing is shown before the context exists.
  AppContext ctx = context_on_own_thread();

  if (!gtk_init_check(&argc, &argv)) {
    die("error while running Tovana Desktop: no display could be opened (is DISPLAY set?)");
  }
  g_set_prgname(ctx.package.crate_name.c_str());
  g_set_application_name(ctx.product_name.c_str());

  // The runtime state: snapshot "starting", no child, generation 0.
  platform::GioLauncher launcher;
  AppHandle app = std::make_shared<Application>(
      Platform{launcher, std::make_shared<platform::XdgFolders>(ctx.identifier),
               std::make_shared<platform::SystemClock>()});

  auto nonce = make_bridge_nonce();
  if (!nonce.ok()) die("error while running Tovana Desktop: " + nonce.error().text());
  PageBridge bridge(ctx.permissions, app_command_runner(app), *nonce);

  platform::WebWindowSpec spec = window_spec(ctx, std::string(kPagesOrigin), bridge.script());
  spec.scheme = std::string(kPagesScheme);

  platform::GioOpener opener;
  platform::PosixProcess process(argc, argv);
  int exit_code = 0;
  // The updater's threads, joined once the window is gone and before what their work uses goes.
  ThreadKeeper updater_threads;
  std::unique_ptr<platform::GtkWebWindow> window;

  platform::WebWindowHandlers handlers = window_handlers(bridge, ctx, opener, app);
  window = std::make_unique<platform::GtkWebWindow>(spec, handlers);

  platform::GtkDialogs dialogs(window->window());
  register_window_commands(bridge, dialogs, opener, ctx, app, *window, process, exit_code);
  register_updater_commands(bridge, updater_deps(ctx, *window, updater_threads));
#ifdef TOVANA_TEST_HOOKS
  TestHooks hooks(*window);
#endif

  if (recovered.journal_set_aside) append_failure_line(*app, kJournalSetAside);
  // Never a desktop program of one release beside a service of another: the window says why.
  if (!recovery) app->hold_service(kUpdateUnfinished);

  // The set-up hook: the service starts while the pages load.
  start_local_service(app);
  if (recovered.trial) {
    if (auto dir = platform::executable_dir(); dir.ok()) watch_installed_pair(app, *dir, process);
  }
  window->run();
  window.reset();
  return exit_code;
}

}  // namespace tovana::shell

int main(int argc, char** argv) {
  // Before the web engine or any thread exists (its processes inherit the limits).
  tovana::platform::harden_process();
  return tovana::shell::run(argc, argv);
}
