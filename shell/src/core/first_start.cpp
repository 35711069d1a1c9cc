/*
 * Reads the status under the snapshot's lock, copies it out, and acts only after the lock is
 * released: starting waits, ready confirms, and any other status restores the previous pair,
 * records the rollback, stops the service and runs the restored program.
 */
#include "core/first_start.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/supervisor.h"

namespace tovana::shell {

namespace {

void report(const Status& s) {
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.error().text().c_str());
}

}  // namespace

FirstStart look_at_first_start(Application& app, const InstalledPairSteps& steps) {
  std::string status;
  {
    auto snap = app.state().snapshot.lock();
    if (snap.poisoned()) return FirstStart::abandoned;
    status = snap->status;
  }
  if (status == kStatusStarting) return FirstStart::starting;
  if (status == kStatusReady) {
    report(steps.confirm());
    return FirstStart::confirmed;
  }
  if (Status s = steps.restore(); !s.ok()) {
    report(s);
    return FirstStart::abandoned;
  }
  report(steps.record_rollback());
  stop_local_service_and_wait(app);
  report(steps.run_restored());
  return FirstStart::rolled_back;
}

void watch_first_start(const AppHandle& app, InstalledPairSteps steps, const RepeatOnMainLoop& every) {
  every(kFirstStartLook, [app, steps = std::move(steps)] {
    // The timer keeps repeating only while the service is still starting; every other outcome ends
    // it.
    return look_at_first_start(*app, steps) == FirstStart::starting;
  });
}

}  // namespace tovana::shell
