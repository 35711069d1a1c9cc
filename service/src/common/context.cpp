/*
 * Contexts form a chain of shared State nodes: each child points at its parent, so err() sees a
 * cancelled ancestor, while a child's cancel() never reaches its parent.
 */
#include "common/context.h"

namespace tovana {

const Sentinel errCanceled{"context canceled"};
const Sentinel errDeadlineExceeded{"context deadline exceeded"};

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c;
  c.s_->parent = s_;
  auto parentDeadline = this->deadline();
  // The earlier deadline wins: a parent deadline 2 s away with withTimeout(6 s) gives the child 2
  // s.
  c.s_->deadline = parentDeadline && *parentDeadline < deadline ? *parentDeadline : deadline;
  return c;
}

Context Context::withCancel() const {
  Context c;
  c.s_->parent = s_;
  // Inherits the parent's deadline, so the own-deadline check in err() stays enough.
  c.s_->deadline = deadline();
  return c;
}

void Context::cancel() const { s_->cancelled.store(true, std::memory_order_release); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

Status Context::err() const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return errCanceled;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return errDeadlineExceeded;
  return {};
}

}  // namespace tovana
