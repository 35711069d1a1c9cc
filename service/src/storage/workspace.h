// What a long-running job holds instead of one store: the workspace it started in. A backup closes
// the store and reopens it under the job, so the job waits while the backup holds the workspace and
// goes on with the reopened store; a lock, restore, migration or close ends the workspace for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "common/error.h"
#include "storage/store.h"

namespace tovana::storage {

extern const Sentinel errWorkspaceEnded;  // "the workspace was closed"

// The vault's side: which store is the workspace now, and whether a backup holds it.
class WorkspaceState {
 public:
  // A store becomes the workspace. `resumed`: the same workspace reopened after a backup.
  void install(StorePtr store, bool resumed);
  // The workspace ends (lock, restore, migration, close), or, with `pausing`, a backup takes it.
  void close(bool pausing);

 private:
  friend class WorkspaceTicket;
  std::mutex mu_;
  std::condition_variable cv_;
  StorePtr store_;
  uint64_t generation_ = 0;
  bool paused_ = false;
};

class WorkspaceTicket {
 public:
  WorkspaceTicket() = default;
  // A ticket of the workspace as it is now (the vault's shared lock held by the caller).
  explicit WorkspaceTicket(std::shared_ptr<WorkspaceState> state);
  // A ticket for one store that no backup reopens: it ends when the store is closed (tests, tools).
  static WorkspaceTicket fixed(StorePtr store);

  // The workspace's store, waiting while a backup holds it. errWorkspaceEnded once it ended, or
  // the context's error when that ends first.
  Result<StorePtr> store(const Context& ctx) const;
  // True once the workspace this ticket was taken in ended (never while a backup only holds it).
  bool ended() const;

 private:
  std::shared_ptr<WorkspaceState> state_;
  uint64_t generation_ = 0;
};

}  // namespace tovana::storage
