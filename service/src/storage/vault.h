// The vault's state machine: the Vault owns the data directory and the one open workspace Store,
// decides the workspace's state from what is open and what files exist, creates the encrypted
// workspace at first set-up, opens it with the key derived from the administrator's password
// (vault_record.h) to unlock it, and closes it to lock it. Backup, restore and migration reach
// inside only through vault_access.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/os.h"
#include "common/timefmt.h"
#include "storage/setup.h"
#include "storage/store.h"
#include "storage/vault_access.h"
#include "storage/vault_record.h"
#include "storage/vault_state.h"
#include "storage/workspace.h"

namespace tovana::storage {

// Every failed sign-in answers no sooner than this after the call began.
inline constexpr std::chrono::milliseconds kAuthenticationFloor{350};
// How long a lock waits for the requests working on the store before it closes it under them.
inline constexpr std::chrono::seconds kLockDrain{5};

// Sleeps until kAuthenticationFloor has passed since `start`.
void delayAuthentication(std::chrono::steady_clock::time_point start);

using VaultPtr = std::shared_ptr<Vault>;

// Creates the data directory (0700) when missing and takes the one-service-per-directory lock
// (an advisory lock on the directory itself, held until the Vault is destroyed), waiting up to
// about 5 seconds (or `lockWait`) for another service to let go of it. Whatever the caller then
// repairs in the directory happens under that lock.
Result<VaultPtr> OpenVault(const std::string& dataDir);
Result<VaultPtr> OpenVault(const std::string& dataDir, std::chrono::milliseconds lockWait);

class Vault {
 public:
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // "unlocked", "locked", "migration_required" or "unconfigured" (shared lock).
  std::string State();
  Result<BootstrapResponse> Bootstrap(const Context& ctx);
  Result<SetupResponse> Setup(const Context& ctx, const SetupRequest& req);
  Result<BootstrapResponse> Unlock(const Context& ctx, std::string_view email, std::string_view password);
  // Close and drop the open store (the state becomes "locked" even when closing fails). From the
  // call on, useStore answers errVaultLocked; the requests already working on the store are given
  // up to kLockDrain to finish before it is closed under those still running.
  Status Lock();
  Status Close();
  // The open store, or errVaultLocked. The store is shared: a later Lock makes its next statement
  // fail with errDatabaseClosed rather than pull it away.
  Result<StorePtr> RequireStore();
  // The open store for a request, counted as in use for as long as the returned pointer (or a copy)
  // lives, so that a lock lets the request finish; errVaultLocked once a lock has begun.
  Result<StorePtr> useStore();
  Result<std::string> SQLiteVersion(const Context& ctx);

  // Runs fn(StorePtr) with the shared lock held for the whole call, or answers errVaultLocked.
  // For operations that must not overlap a lock, backup or restore (the telemetry queue).
  template <typename F>
  auto withStoreShared(F&& fn) -> decltype(fn(std::declval<StorePtr>())) {
    std::shared_lock<VaultMutex> lock(mu_);
    if (!store_) return Error(errVaultLocked);
    return fn(store_);
  }

  // The open workspace as a long-running job holds it (see WorkspaceTicket), or errVaultLocked.
  Result<WorkspaceTicket> workspaceTicket();

  // Registers a function called (with the exclusive lock held) each time the vault installs a
  // workspace store: set-up, unlock, restore, migration, reopen after a backup. It must not call
  // back into the Vault's locking API.
  void addStoreInstalledHook(std::function<void(StorePtr)> hook);

  // Clock for the records and stores this vault creates (tests); the system clock by default.
  void setClock(ClockFn clock);

 private:
  friend class VaultAccess;
  friend Result<VaultPtr> OpenVault(const std::string& dataDir, std::chrono::milliseconds lockWait);
  Vault(std::string dataDir, std::unique_ptr<os::DirectoryLock> dirLock)
      : dataDir_(std::move(dataDir)), dirLock_(std::move(dirLock)) {}

  // Under the lock (exclusive for the ones that change the open store), as VaultAccess documents.
  std::string recordPath() const;
  std::string legacyPath() const;
  std::string stateLocked() const;
  void installStoreLocked(StorePtr store, bool resumed = false);
  Status closeStoreLocked(bool pausing = false);
  Result<BootstrapResponse> bootstrapLocked(const Context& ctx);
  Instant now() const;
  // Turns new requests away and waits (up to kLockDrain) for the running ones; the returned guard
  // lets requests in again.
  class Drain;
  Drain drainUses();

  VaultMutex mu_;
  const std::string dataDir_;
  std::unique_ptr<os::DirectoryLock> dirLock_;
  StorePtr store_;
  // The requests working on the store (useStore) and the locks waiting for them to finish.
  struct StoreUses {
    std::mutex mu;
    std::condition_variable cv;
    int inUse = 0;
    int locking = 0;
    bool cut = false;  // a lock stopped waiting: long operations give up at their next step
  };
  std::shared_ptr<StoreUses> uses_ = std::make_shared<StoreUses>();
  std::shared_ptr<WorkspaceState> workspace_ = std::make_shared<WorkspaceState>();
  ClockFn clock_;
  std::mutex hooksMu_;
  std::vector<std::function<void(StorePtr)>> hooks_;
};

}  // namespace tovana::storage
