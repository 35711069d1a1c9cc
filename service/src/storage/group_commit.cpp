#include "storage/group_commit.h"

#include <algorithm>
#include <chrono>

namespace tovana::storage {

Status GroupCommit::run(const Context& ctx, GroupJob& job, const WithLease& withLease) {
  MutexLock lock(mu_);
  queue_.push_back(&job);
  auto leave = [&]() REQUIRES(mu_) {
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
  };
  for (;;) {
    if (job.settled_) return {};
    if (!job.taken_ && !leading_) {
      leading_ = true;
      std::vector<GroupJob*> group;
      lock.unlock();
      // The group is taken once the connection is leased, so that it holds every job queued
      // while the leader waited.
      Status ran = withLease(ctx, [&](Conn& c) {
        {
          MutexLock taking(mu_);
          for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->runner_ == job.runner_) {
              (*it)->taken_ = true;
              group.push_back(*it);
              it = queue_.erase(it);
            } else {
              ++it;
            }
          }
        }
        job.runner_(c, group);
      });
      lock.lock();
      if (!ran.ok()) {
        // Another waiting job leads the next attempt.
        leave();
        leading_ = false;
        cv_.notifyAll();
        return ran;
      }
      for (GroupJob* j : group) j->settled_ = true;
      leading_ = false;
      cv_.notifyAll();
      return {};
    }
    if (!job.taken_) {
      // The context has no wake-up of its own, so a waiter looks at it now and then.
      if (auto e = ctx.err(); !e.ok()) {
        leave();
        return e.error();
      }
    }
    cv_.waitFor(mu_, std::chrono::milliseconds(10));
  }
}

size_t GroupCommit::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace tovana::storage
