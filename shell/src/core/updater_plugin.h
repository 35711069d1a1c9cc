// The updater's page commands:
//   plugin:updater|check {"timeout"?: ms}
//     -> null when there is no newer version, or {"rid","currentVersion","version","date","body"};
//        the rid holds the pending update until "plugin:resources|close" or the next check.
//   plugin:updater|download {"rid","onEvent": channel,"timeout"?: ms} -> null, the package downloaded
//     and its signature checked, kept with the pending update
//   plugin:updater|install {"rid"} -> null, the downloaded package's programs in place
//   plugin:updater|download_and_install {"rid","onEvent","timeout"?} -> null, both steps
//   plugin:updater|rollback_notice -> {"version","currentVersion"} once after a release could not
//     start and the previous one went back (the check never offers that release again), else null
// One download or install runs at a time; another one meanwhile is refused.
// Progress on the channel, in order: {"event":"Started","data":{"contentLength": n or null}},
// {"event":"Progress","data":{"chunkLength": n}} for each chunk, {"event":"Finished"}, then the
// channel's end. A package is never installed before its signature verified.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/page_bridge.h"
#include "core/update_steps.h"
#include "core/updater.h"

namespace tovana::shell {

using platform::RolledBack;
using platform::UpdateFetcher;

// Where updates come from (the source's fields), and what the commands do with them.
struct UpdaterDeps : UpdateSource {
  // Puts the programs of a verified package in place beside the executable.
  std::function<Status(const std::vector<PackageEntry>&)> install;
  // Where the verified file is an installer (Windows): runs it in place of `install`, and on
  // success the program is about to end for it.
  std::function<Status(const std::string& installer, const UpdateDocument& release)> run_installer;
  // The release undone here, if any (may be empty), and the mark that the user was told of it.
  std::function<std::optional<RolledBack>()> rolled_back;
  std::function<void()> rollback_told;
  // Runs a task on the main thread (the commands' work runs on a thread of its own).
  std::function<void(std::function<void()>)> post;
  // Runs a script in the pages (called on the main thread): channel deliveries.
  std::function<void(const std::string&)> evaluate;
  // Takes each thread the commands start, to be joined by whoever must outlive them all (the
  // program gives its ThreadKeeper's); when empty, each command's work is joined before the
  // command returns. A thread is never detached.
  std::function<void(std::thread)> adopt;
};

// Holds the threads handed to it and joins them all when it goes: the program keeps one for as
// long as the objects the updater's work uses, so no such thread outlives them.
class ThreadKeeper {
 public:
  ThreadKeeper() = default;
  ThreadKeeper(const ThreadKeeper&) = delete;
  ThreadKeeper& operator=(const ThreadKeeper&) = delete;
  ~ThreadKeeper() { join_all(); }
  void adopt(std::thread t);
  void join_all();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void register_updater_commands(PageBridge& bridge, UpdaterDeps deps);

}  // namespace tovana::shell
