// What the vault's own operations (backup, restore, legacy migration) need from the Vault: its
// lock, its data directory and record, and the open store. They take mutex() exclusively
// themselves and then call the *Locked members only with it held; nothing else uses this.
#pragma once

#include <string>

#include "common/error.h"
#include "common/rw_lock.h"
#include "common/timefmt.h"
#include "storage/store.h"
#include "storage/vault_record.h"

namespace tovana::storage {

class Vault;

// The vault's lock: once a writer waits, new readers queue behind it.
using VaultMutex = WriterFirstMutex;

class VaultAccess {
 public:
  explicit VaultAccess(Vault& vault) : vault_(vault) {}

  const std::string& dataDir() const;
  VaultMutex& mutex();
  std::string recordPath() const;
  std::string databasePath() const;  // "tovana-workspace.db" in the data directory
  std::string legacyPath() const;    // "tovana-desktop.sqlite3" in the data directory
  // "unlocked", "locked", "migration_required" or "unconfigured".
  std::string stateLocked() const;
  StorePtr storeLocked() const;
  // Vault::useStore: the open store, counted as in use (the vault's lock not held by the caller).
  Result<StorePtr> useStore();
  // Keeps `store` as the open workspace (applying the vault's clock) and runs the hooks; with
  // `resumed` it is the same workspace reopened after a backup, and the hooks do not run.
  void installStoreLocked(StorePtr store, bool resumed = false);
  // Closes and drops the open store, if any, ending the workspace for the jobs that hold it; with
  // `pausing` a backup only holds it, and the jobs wait for its reopening.
  Status closeStoreLocked(bool pausing = false);
  // The validated record from "tovana-vault.json".
  Result<VaultEnvelope> readEnvelope() const;
  // Writes the record atomically with mode 0600.
  Status writeEnvelope(const VaultEnvelope& e) const;
  Instant now() const;
  const ClockFn& clock() const;
  // True once a lock has stopped waiting for the running requests (a backup then gives up).
  bool lockCut() const;

 private:
  Vault& vault_;
};

}  // namespace tovana::storage
