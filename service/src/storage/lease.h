// The lease of a store's one connection: callers wait in arrival order and the releaser hands the
// connection to the first of them, so nobody overtakes; a waiter may leave the queue when its
// context ends; a lease taken by a read in runs is stopped by a waiter once it has held the
// connection for kReadSlice (give_way.h), and the read gives way. Closing refuses later callers,
// wakes the waiting ones and returns once nobody holds the connection or waits for it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <deque>

#include "common/context.h"
#include "common/error.h"
#include "storage/mutex.h"

namespace tovana::storage {

// The lease is itself a capability for the analysis: what only its holder may do requires it.
class CAPABILITY("connection lease") LeaseQueue {
 public:
  LeaseQueue() = default;
  LeaseQueue(const LeaseQueue&) = delete;
  LeaseQueue& operator=(const LeaseQueue&) = delete;

  // The connection whose running statements the holder's context interrupts.
  void attach(sqlite3* db) { db_ = db; }
  // The holder's context, as the engine's callbacks read it while a statement runs.
  const Context* statementContext() const { return &leaseCtx_; }

  // Waits in arrival order. False, with why set, once the queue is closing (errDatabaseClosed)
  // or when ctx ends first (leaving the queue at once). `writing`: the caller will commit a write.
  bool acquire(const Context& ctx, bool writing, Error& why) TRY_ACQUIRE(true) EXCLUDES(mu_);
  // Hands the connection to the first waiter, or frees it.
  void release() RELEASE() EXCLUDES(mu_);
  // From now on a waiter stops the holder's statements kReadSlice after the grant (when
  // `yieldable`), through a child of `bounded` that it cancels.
  void giveWayWhenAsked(const Context& bounded, bool yieldable) REQUIRES(this) EXCLUDES(mu_);
  // Whether a waiter stopped the holder's statements to be let in.
  bool yieldAsked() const REQUIRES(this) EXCLUDES(mu_);

  size_t waiting() const EXCLUDES(mu_);
  size_t writersWaiting() const EXCLUDES(mu_);
  void close() EXCLUDES(mu_);
  bool closing() const EXCLUDES(mu_);
  // Tells the analysis that the caller holds the lease, through a Store::Lease handle.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  // A caller in the queue; its members are guarded by the queue's mu_.
  struct Waiter {
    CondVar cv;
    bool granted = false;
    bool writing = false;
  };

  mutable Mutex mu_;
  CondVar idleCv_;  // the connection is free and nobody waits (for close)
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  // Written under mu_ by the holder only; read without it by the engine's progress handler and
  // text functions, which run on the holder's thread inside its statements.
  Context leaseCtx_ GUARDED_BY(mu_);
  // A lease held by a read in runs: a waiter cancels yieldCtx_ once it was granted kReadSlice ago.
  bool yieldable_ GUARDED_BY(mu_) = false;
  bool yieldAsked_ GUARDED_BY(mu_) = false;
  Context::Clock::time_point grantedAt_ GUARDED_BY(mu_){};
  Context yieldCtx_ GUARDED_BY(mu_);
  sqlite3* db_ = nullptr;  // set once before the first lease
};

}  // namespace tovana::storage
