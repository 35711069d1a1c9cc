// The child-process launcher on GIO: GSubprocess with piped standard streams, the output read
// asynchronously on a GMainContext and a thread of the launcher's own (no main loop of the caller
// is needed), so events arrive in order on that thread. "terminated" comes only after the
// process was reaped and both output pipes reached their end, so no output is lost behind it.
// The child gets PR_SET_PDEATHSIG with SIGKILL and an empty signal mask before it runs: it dies
// when the thread that launched it ends, so launch from the main thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/launcher.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GCancellable GCancellable;

namespace tovana::platform {

class GioLauncher final : public Launcher {
 public:
  GioLauncher();
  // Kills the children still watched, waits until their channels have closed, ends the thread.
  // Never call it from a consumer of one of its channels.
  ~GioLauncher() override;
  GioLauncher(const GioLauncher&) = delete;
  GioLauncher& operator=(const GioLauncher&) = delete;

  Result<Launched> launch(const LaunchSpec& spec) override;

  struct Watch;  // one child's pending reads and wait (internal)

 private:
  friend struct Watch;
  void finished(Watch* w);

  GMainContext* ctx_;
  GMainLoop* loop_;
  GCancellable* cancel_;
  std::thread thread_;
  // Touched only on the launcher's thread.
  std::set<Watch*> watches_;
  bool stopping_ = false;
};

}  // namespace tovana::platform
