// What the desktop program knows about its local service: the snapshot the pages read, the handle
// of the current service process and the generation counter that voids reports of superseded
// starts. Also the application handle that every handler and supervision task reaches it through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/poison_lock.h"
#include "platform/app_folders.h"
#include "platform/clock.h"
#include "platform/launcher.h"

namespace tovana::shell {

inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusFailed = "failed";

// A support code with the sentence the pages show for it.
struct Failure {
  std::string_view code;
  std::string_view message;
};

struct RuntimeSnapshot {
  std::string status = kStatusStarting;
  std::string base_url;    // "http://" + the service's address; empty unless ready
  std::string token;       // the current start's token; empty unless ready
  std::string version;     // as the service reported it; empty from each start until ready
  std::string error;       // message of the last failure; empty unless failed
  std::string error_code;  // support code of the last failure; empty unless failed

  bool operator==(const RuntimeSnapshot&) const = default;
};

// One compact JSON object with the six members in the order above, every value a string.
std::string to_json(const RuntimeSnapshot& s);

// The two locks are never held together. `generation` counts starts and window destructions;
// it is only incremented atomically and never changed under a lock. A report of a start changes
// the snapshot only if its generation equals `generation`, compared with `snapshot` held.
struct RuntimeState {
  PoisonLock<RuntimeSnapshot> snapshot;
  // The current service process; empty before the first launch, after the window was destroyed
  // and while a start replaces it. It stays after the process ended (a later kill is harmless).
  PoisonLock<std::unique_ptr<platform::ChildProcess>> child;
  std::atomic<uint64_t> generation{0};
};

// The platform pieces the core uses. The launcher is not owned: it must outlive every
// Application that uses it (the program keeps one for its whole life). Supervision tasks may
// drop the last reference to an Application on one of the launcher's threads.
struct Platform {
  platform::Launcher& launcher;
  std::shared_ptr<const platform::AppFolders> folders;
  std::shared_ptr<const platform::Clock> clock;
};

// The application handle: one per process, created before the window and never replaced. The
// program wires it like this (on the main thread):
//   static platform::GioLauncher launcher;
//   auto app = std::make_shared<Application>(Platform{launcher,
//       std::make_shared<platform::XdgFolders>(identifier), std::make_shared<platform::SystemClock>()});
//   start_local_service(app);                        // the set-up hook (core/supervisor.h)
//   command_handler(app, name, args_json);           // each page command (core/commands.h)
//   on_window_destroyed(*app, WindowEvent::destroyed);
class Application {
 public:
  explicit Application(Platform p) : platform_(std::move(p)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  RuntimeState& state() { return state_; }
  const Platform& platform() const { return platform_; }

  // No service is ever started beside this program: every start records `why` instead. Set on
  // the main thread before the first start, never undone.
  void hold_service(const Failure& why) { held_ = why; }
  const std::optional<Failure>& held() const { return held_; }

 private:
  Platform platform_;
  RuntimeState state_;
  std::optional<Failure> held_;
};

using AppHandle = std::shared_ptr<Application>;

}  // namespace tovana::shell
