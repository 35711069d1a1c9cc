// The Vault owns the data directory and the one open workspace Store: it decides the workspace's
// state from what is open and what files exist, creates the encrypted workspace at first set-up,
// derives the database key from the administrator's password to unlock it, and closes it to lock it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/setup.h"
#include "storage/store.h"
#include "storage/workspace.h"

namespace tovana::storage {

extern const Sentinel errVaultLocked;         // "desktop workspace is locked"
extern const Sentinel errMigrationRequired;   // "desktop workspace requires encrypted migration"
extern const Sentinel errEnvelopeInvalid;     // "desktop vault envelope is invalid"
// errAlreadyConfigured and errInvalidCredentials: setup.h; errProfileNotFound: profiles.h.

inline constexpr const char* kVaultRecordName = "tovana-vault.json";

inline constexpr const char* kStateUnlocked = "unlocked";
inline constexpr const char* kStateLocked = "locked";
inline constexpr const char* kStateMigrationRequired = "migration_required";
inline constexpr const char* kStateUnconfigured = "unconfigured";

// Every failed sign-in answers no sooner than this after the call began.
inline constexpr std::chrono::milliseconds kAuthenticationFloor{350};

// The vault record: everything needed to derive the key except the password.
struct VaultEnvelope {
  int64_t version = 1;
  std::string database = kWorkspaceDatabaseName;
  std::string kdf = "argon2id";
  std::string salt;  // 32 bytes, standard Base64 without padding
  uint32_t memoryKiB = 65536;
  uint32_t iterations = 3;
  uint8_t parallelism = 4;
  std::string createdAt;
  std::string migratedAt;  // omitted when empty
};

// Members in record order ("migrated_at" only when set).
nlohmann::ordered_json toJSON(const VaultEnvelope& e);
// Reads a record object: member names match without regard to letter case, unknown members are
// ignored, a value of the wrong type or out of its member's range fails. Not validated.
Result<VaultEnvelope> envelopeFromJSON(const nlohmann::json& j);
Result<VaultEnvelope> parseEnvelope(std::string_view text);
// errEnvelopeInvalid unless every member holds an accepted value.
Status validateEnvelope(const VaultEnvelope& e);
// The 64-byte database key: Argon2id with the record's costs over the untrimmed password.
Result<SecureBytes> deriveVaultKey(std::string_view password, const VaultEnvelope& e);

struct NewEnvelope {
  VaultEnvelope envelope;
  SecureBytes key;
};
// A fresh record (new salt, default costs, created_at = now) and its key.
Result<NewEnvelope> newVaultEnvelope(std::string_view password, Instant now);

// Two-space-indented JSON and a line feed, written so that it is never seen half-written.
Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, unsigned mode);
// An existing entry that is not a directory.
bool fileExists(const std::string& path);
// Sleeps until kAuthenticationFloor has passed since `start`.
void delayAuthentication(std::chrono::steady_clock::time_point start);

// Reader/writer lock that prefers writers: once a writer waits, new readers queue behind it, so a
// lock, set-up or backup never starves behind a stream of readers. Not recursive: a thread that
// holds it in either mode must not take it again.
class VaultMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  // Writers queued for the lock right now (diagnostics and tests).
  int waitingWriters();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

class Vault;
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
  // Close and drop the open store (the state becomes "locked" even when closing fails).
  Status Lock();
  Status Close();
  // The open store, or errVaultLocked. The store is shared: a later Lock makes its next statement
  // fail with errDatabaseClosed rather than pull it away.
  Result<StorePtr> RequireStore();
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

  // ---- Internal surface for the vault's own operations (backup, restore, legacy migration),
  // which take mutex() exclusively themselves and then call only these *Locked helpers. ----
  const std::string& dataDir() const { return dataDir_; }
  VaultMutex& mutex() { return mu_; }
  std::string recordPath() const;
  std::string databasePath() const;  // "tovana-workspace.db" in the data directory
  std::string legacyPath() const;    // "tovana-desktop.sqlite3" in the data directory
  std::string stateLocked() const;
  StorePtr storeLocked() const { return store_; }
  // Keeps `store` as the open workspace (applying the vault's clock) and runs the hooks; with
  // `resumed` it is the same workspace reopened after a backup, and the hooks do not run.
  void installStoreLocked(StorePtr store, bool resumed = false);
  // Closes and drops the open store, if any, ending the workspace for the jobs that hold it; with
  // `pausing` a backup only holds it, and the jobs wait for its reopening.
  Status closeStoreLocked(bool pausing = false);
  Result<BootstrapResponse> bootstrapLocked(const Context& ctx);
  // The validated record from "tovana-vault.json".
  Result<VaultEnvelope> readEnvelope() const;
  // Writes the record atomically with mode 0600.
  Status writeEnvelope(const VaultEnvelope& e) const;
  Instant now() const;
  const ClockFn& clock() const { return clock_; }

 private:
  friend Result<VaultPtr> OpenVault(const std::string& dataDir, std::chrono::milliseconds lockWait);
  explicit Vault(std::string dataDir, int dirLockFd) : dataDir_(std::move(dataDir)), dirLockFd_(dirLockFd) {}

  VaultMutex mu_;
  const std::string dataDir_;
  int dirLockFd_ = -1;
  StorePtr store_;
  std::shared_ptr<WorkspaceState> workspace_ = std::make_shared<WorkspaceState>();
  ClockFn clock_;
  std::mutex hooksMu_;
  std::vector<std::function<void(StorePtr)>> hooks_;
};

}  // namespace tovana::storage
