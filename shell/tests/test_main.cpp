// The tests' entry point. With TOVANA_SHELL_TEST_ROLE=desktop the executable stands in for the
// desktop program instead: it starts the real local service, prints the service's process id
// once it is ready and waits to be killed.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/supervisor.h"
#ifdef _WIN32
#include "platform/windows/win_clock.h"
#include "platform/windows/win_launcher.h"
#else
#include "platform/linux/gio_launcher.h"
#include "platform/linux/system_clock.h"
#endif
#include "shell_test_support.h"

namespace {

int run_as_desktop() {
  using namespace tovana::shell;
#ifdef _WIN32
  static tovana::platform::WinLauncher launcher;
  using SystemClock = tovana::platform::WinClock;
#else
  static tovana::platform::GioLauncher launcher;
  using SystemClock = tovana::platform::SystemClock;
#endif
  auto folders = std::make_shared<support::FixedFolders>();
  folders->data = std::getenv("TOVANA_SHELL_TEST_DATA");
  folders->logs = folders->data + "-logs";
  // The tests may name the service's folder (the Windows programs use the fake one beside them).
  const char* service_dir = std::getenv("TOVANA_SHELL_TEST_SERVICE_DIR");
  folders->exe = service_dir != nullptr ? service_dir : TOVANA_SERVICE_DIR;
  auto app = std::make_shared<Application>(
      Platform{launcher, folders, std::make_shared<SystemClock>()});
  start_local_service(app);
  if (!support::wait_until([&] { return support::snapshot_of(*app).status != kStatusStarting; },
                           std::chrono::seconds(60)))
    return 3;
  std::string pid;
  {
    auto child = app->state().child.lock();
    if (*child) pid = (*child)->id();
  }
  std::printf("%s %s\n", support::snapshot_of(*app).status.c_str(), pid.c_str());
  std::fflush(stdout);
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  for (;;) pause();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("TOVANA_SHELL_TEST_ROLE");
  if (role != nullptr && std::strcmp(role, "desktop") == 0) return run_as_desktop();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
