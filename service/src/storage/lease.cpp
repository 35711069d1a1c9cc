#include "storage/lease.h"

#include <algorithm>
#include <chrono>

#include "storage/give_way.h"
#include "storage/sql.h"

namespace tovana::storage {

namespace {

int progressCallback(void* arg) {
  auto* ctx = static_cast<const Context*>(arg);
  return ctx->done() ? 1 : 0;
}

}  // namespace

bool LeaseQueue::acquire(const Context& ctx, bool writing, Error& why) {
  MutexLock lock(mu_);
  if (closing_) {
    why = errDatabaseClosed;
    return false;
  }
  if (auto e = ctx.err(); !e.ok()) {
    why = e.error();
    return false;
  }
  if (held_ || !queue_.empty()) {
    Waiter self;
    self.writing = writing;
    queue_.push_back(&self);
    auto leave = [&]() REQUIRES(mu_) {
      auto it = std::find(queue_.begin(), queue_.end(), &self);
      if (it != queue_.end()) queue_.erase(it);
      if (queue_.empty() && !held_) idleCv_.notifyAll();
    };
    // The context has no wake-up of its own, so a waiter looks at it now and then.
    while (!self.granted && !closing_) {
      if (auto e = ctx.err(); !e.ok()) {
        leave();
        why = e.error();
        return false;
      }
      Context::Clock::duration wait = std::chrono::milliseconds(10);
      if (yieldable_ && !yieldAsked_) {
        // A read in runs has had its slice: it is stopped and gives way.
        const auto due = grantedAt_ + kReadSlice;
        const auto now = Context::Clock::now();
        if (now >= due) {
          yieldAsked_ = true;
          yieldCtx_.cancel();
        } else {
          wait = std::min(wait, due - now);
        }
      }
      self.cv.waitFor(mu_, wait);
    }
    if (closing_) {
      if (self.granted) {
        held_ = false;
      } else {
        leave();
      }
      idleCv_.notifyAll();
      why = errDatabaseClosed;
      return false;
    }
  }
  held_ = true;
  leaseCtx_ = ctx;
  yieldable_ = false;
  yieldAsked_ = false;
  grantedAt_ = Context::Clock::now();
  sqlite3_progress_handler(db_, 1000, progressCallback, &leaseCtx_);
  return true;
}

void LeaseQueue::release() {
  MutexLock lock(mu_);
  if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  leaseCtx_ = Context::background();
  yieldable_ = false;
  if (!closing_ && !queue_.empty()) {
    // Hand over directly, so nobody can overtake the first in line.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->cv.notifyOne();
    return;
  }
  held_ = false;
  idleCv_.notifyAll();
}

void LeaseQueue::giveWayWhenAsked(const Context& bounded, bool yieldable) {
  MutexLock lock(mu_);
  yieldCtx_ = bounded.withCancel();
  yieldAsked_ = false;
  leaseCtx_ = yieldCtx_;
  yieldable_ = yieldable;
}

bool LeaseQueue::yieldAsked() const {
  MutexLock lock(mu_);
  return yieldAsked_;
}

size_t LeaseQueue::waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

size_t LeaseQueue::writersWaiting() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Waiter* w) { return w->writing; }));
}

void LeaseQueue::close() {
  MutexLock lock(mu_);
  closing_ = true;
  for (Waiter* w : queue_) w->cv.notifyOne();
  // Wait for the holder to finish and for every waiter to leave, so that nobody is inside the
  // store when the caller drops it.
  while (held_ || !queue_.empty()) idleCv_.wait(mu_);
}

bool LeaseQueue::closing() const {
  MutexLock lock(mu_);
  return closing_;
}

}  // namespace tovana::storage
