// Request context: cancellation and an optional deadline, passed to every operation that
// touches the database so that long statements stop when the caller gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace tovana {

extern const Sentinel errCanceled;          // "context canceled"
extern const Sentinel errDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background() { return Context(); }

  // A child that is cancelled with this one, and also by its own cancel() or at the deadline.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  Context withCancel() const;

  void cancel() const;
  // Error when cancelled or past the deadline; success otherwise.
  Status err() const;
  bool done() const { return !err().ok(); }
  std::optional<Clock::time_point> deadline() const;

 private:
  struct State {
    std::shared_ptr<State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tovana
