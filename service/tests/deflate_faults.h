// A deflate run hook for tests: runs on worker threads, or on the caller's thread, throw
// std::bad_alloc as memory running out would; it counts the runs that worker threads took.
#pragma once

#include <atomic>
#include <new>

#include "xlsx/zip_builder.h"

namespace tovana::testing {

enum class FailingRuns : int { None, OnWorkers, OnCaller };

inline std::atomic<FailingRuns> gFailingRuns{FailingRuns::None};
inline std::atomic<int> gWorkerRuns{0};

inline void failingRun(bool onWorker) {
  if (onWorker) ++gWorkerRuns;
  const FailingRuns f = gFailingRuns;
  if ((f == FailingRuns::OnWorkers && onWorker) || (f == FailingRuns::OnCaller && !onWorker)) throw std::bad_alloc();
}

// Installs the hook for the scope's time.
struct FailingRunHook {
  FailingRunHook() { xlsx::setDeflateRunHookForTesting(failingRun); }
  ~FailingRunHook() {
    gFailingRuns = FailingRuns::None;
    xlsx::setDeflateRunHookForTesting(nullptr);
  }
};

}  // namespace tovana::testing
