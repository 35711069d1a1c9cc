// The first start of a newly installed pair of programs. The pair is on trial until its service
// has been seen ready once: then the kept previous pair goes. A service that cannot start puts the
// previous pair back: the release is recorded as rolled back (the previous program tells the user
// once, and its updater offers that release no more), the service stops for good and the previous
// program runs instead. Each platform gives its own steps; the program's main loop does the looking.
#pragma once

#include <chrono>
#include <functional>

#include "common/error.h"
#include "core/runtime_state.h"

namespace tovana::shell {

struct InstalledPairSteps {
  std::function<Status()> confirm;          // the kept previous pair (and the trial's marks) go
  std::function<Status()> restore;          // the previous pair goes back in place
  std::function<Status()> record_rollback;  // this release is recorded as the one that could not start
  std::function<Status()> run_restored;     // the restored program runs instead; no return on success
};

enum class FirstStart {
  starting,     // the service is still starting: look again later
  confirmed,    // ready: the pair is kept
  rolled_back,  // failed: the previous pair is back (and runs, unless that could not be done)
  abandoned,    // the snapshot cannot be read, or the previous pair could not be put back
};

// One look at the snapshot, on the main thread. A step that fails is written to standard error;
// a failed restore leaves the new pair in place and its service as it is.
FirstStart look_at_first_start(Application& app, const InstalledPairSteps& steps);

// The platform's timer on the main loop: `tick` runs every `period` for as long as it returns true.
using RepeatOnMainLoop = std::function<void(std::chrono::milliseconds period, std::function<bool()> tick)>;

inline constexpr std::chrono::milliseconds kFirstStartLook{100};

// Looks every kFirstStartLook until the first start is settled.
void watch_first_start(const AppHandle& app, InstalledPairSteps steps, const RepeatOnMainLoop& every);

}  // namespace tovana::shell
