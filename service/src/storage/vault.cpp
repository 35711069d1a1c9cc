#include "storage/vault.h"

#include <thread>

#include "common/files.h"
#include "common/ids.h"
#include "common/os.h"
#include "common/scope_exit.h"
#include "storage/database_files.h"
#include "storage/restore_files.h"

namespace tovana::storage {

const Sentinel errVaultLocked{"desktop workspace is locked"};
const Sentinel errMigrationRequired{"desktop workspace requires encrypted migration"};

namespace {

constexpr auto kDirLockWait = std::chrono::seconds(5);

}  // namespace

void delayAuthentication(std::chrono::steady_clock::time_point start) {
  // A sleep may end a little before its time (Windows counts it in timer ticks): the floor holds
  // only once the clock says so.
  const auto floor = start + kAuthenticationFloor;
  while (std::chrono::steady_clock::now() < floor) std::this_thread::sleep_until(floor);
}

// ---- vault ----

Result<VaultPtr> OpenVault(const std::string& dataDir) { return OpenVault(dataDir, kDirLockWait); }

Result<VaultPtr> OpenVault(const std::string& dataDir, std::chrono::milliseconds lockWait) {
  if (dataDir.empty()) return Error("desktop data directory is required");
  if (auto d = makeDirs(dataDir, 0700); !d.ok()) return d.error().wrap("create desktop data directory");
  // One service per data directory. A restart starts the new service right after killing the old
  // one, so wait a little for the old lock to go.
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  std::unique_ptr<os::DirectoryLock> dirLock;
  for (;;) {
    TOVANA_ASSIGN(dirLock, os::tryLockDirectory(dataDir));
    if (dirLock) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return errorf("desktop data directory {} is in use by another local service", dataDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)recoverInterruptedRestore(dataDir);  // a restore cut short is undone before any state is read
  return VaultPtr(new Vault(dataDir, std::move(dirLock)));
}

Vault::~Vault() {
  {
    std::unique_lock<VaultMutex> lock(mu_);
    (void)closeStoreLocked();
  }
}

std::string Vault::recordPath() const { return joinPath(dataDir_, kVaultRecordName); }
std::string Vault::legacyPath() const { return joinPath(dataDir_, kLegacyDatabaseName); }

void Vault::setClock(ClockFn clock) { clock_ = std::move(clock); }
Instant Vault::now() const { return clock_ ? clock_() : systemNow(); }

void Vault::addStoreInstalledHook(std::function<void(StorePtr)> hook) {
  std::lock_guard<std::mutex> l(hooksMu_);
  hooks_.push_back(std::move(hook));
}

std::string Vault::stateLocked() const {
  if (store_) return kStateUnlocked;
  if (fileExists(recordPath())) return kStateLocked;
  if (fileExists(legacyPath())) return kStateMigrationRequired;
  return kStateUnconfigured;
}

void Vault::installStoreLocked(StorePtr store, bool resumed) {
  if (clock_) store->setClock(clock_);
  store_ = std::move(store);
  workspace_->install(store_, resumed);
  if (resumed) return;
  std::vector<std::function<void(StorePtr)>> hooks;
  {
    std::lock_guard<std::mutex> l(hooksMu_);
    hooks = hooks_;
  }
  for (auto& h : hooks) h(store_);
}

Status Vault::closeStoreLocked(bool pausing) {
  workspace_->close(pausing);
  if (!store_) return {};
  StorePtr s = std::move(store_);
  store_.reset();
  return s->Close();
}

Result<BootstrapResponse> Vault::bootstrapLocked(const Context& ctx) {
  if (store_) return storage::Bootstrap(ctx, *store_);
  BootstrapResponse out;
  out.vaultState = stateLocked();
  out.setupComplete = out.vaultState != kStateUnconfigured;
  return out;
}

std::string Vault::State() {
  std::shared_lock<VaultMutex> lock(mu_);
  return stateLocked();
}

Result<BootstrapResponse> Vault::Bootstrap(const Context& ctx) {
  std::shared_lock<VaultMutex> lock(mu_);
  return bootstrapLocked(ctx);
}

Result<SetupResponse> Vault::Setup(const Context& ctx, const SetupRequest& req) {
  std::unique_lock<VaultMutex> lock(mu_);
  const std::string state = stateLocked();
  if (state == kStateLocked || state == kStateUnlocked) return errAlreadyConfigured;
  if (state == kStateMigrationRequired) return errMigrationRequired;
  TOVANA_TRY(validateSetup(req));
  TOVANA_ASSIGN(NewEnvelope fresh, newVaultEnvelope(req.adminPassword, now()));
  TOVANA_ASSIGN(std::string id, newID());
  const std::string tmpPath = joinPath(dataDir_, ".tovana-workspace-" + id + ".tmp");

  StorePtr tmp;
  // Also covers a failed open, which can leave a half-made file behind.
  ScopeExit cleanup([&] {
    if (tmp) (void)tmp->Close();
    removeDatabaseFiles(tmpPath);
  });
  TOVANA_ASSIGN(tmp, openEncryptedStore(ctx, tmpPath, fresh.key));
  if (clock_) tmp->setClock(clock_);
  TOVANA_ASSIGN(SetupResponse resp, storage::Setup(ctx, *tmp, req));
  TOVANA_TRY(tmp->IntegrityCheck(ctx));
  TOVANA_ASSIGN(bool checkpointed, tmp->checkpointComplete(ctx));
  if (auto s = tmp->Close(); !s.ok()) return s.error().wrap("close encrypted desktop database");
  tmp.reset();
  // Only a database whose log is empty is whole in its own file and may be moved into place.
  if (!checkpointed || walHoldsFrames(tmpPath)) {
    return Error("commit encrypted desktop database: its write-ahead log still holds committed frames");
  }

  const std::string finalPath = joinPath(dataDir_, fresh.envelope.database);
  // A log or index left by an earlier database of this name must never be replayed into the new one.
  (void)removeFile(finalPath + "-wal");
  (void)removeFile(finalPath + "-shm");
  if (auto s = renameDurable(tmpPath, finalPath); !s.ok()) {
    // The rename itself may have happened before the directory sync failed.
    if (!pathExists(tmpPath)) (void)removeFile(finalPath);
    return s.error().wrap("commit encrypted desktop database");
  }
  if (auto protect = os::restrictToOwner(finalPath); !protect.ok()) {
    Error e = protect.error();
    (void)removeFile(finalPath);
    return e.wrap("protect encrypted desktop database");
  }
  if (auto s = writeVaultRecord(recordPath(), fresh.envelope); !s.ok()) {
    // A failure after the record's rename (its directory sync) must not leave a record behind.
    (void)removeFile(recordPath());
    (void)removeFile(finalPath);
    return s.error();
  }
  auto opened = openExistingEncryptedStore(ctx, finalPath, fresh.key);
  if (!opened.ok()) {
    (void)removeFile(recordPath());
    removeDatabaseFiles(finalPath);
    return opened.error();
  }
  cleanup.dismiss();
  installStoreLocked(std::move(*opened));
  return resp;
}

// The slow steps of a sign-in (key derivation, password check, the failure delay) run without the
// vault's lock, so that failed sign-ins never hold up the requests of the open workspace; the
// exclusive lock is taken only to open the workspace with a derived key, and the password check
// under it is reached only by a key that opened the database. A sign-in is judged against the
// workspace as it stands when it is decided: one checked against the open store that finds it
// locked (or replaced) meanwhile starts again from what is there now, so a lock racing a right
// password never makes it wrong.
Result<BootstrapResponse> Vault::Unlock(const Context& ctx, std::string_view email, std::string_view password) {
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&]() -> Error {
    delayAuthentication(start);
    return errInvalidCredentials;
  };
  for (;;) {
    StorePtr open;
    {
      std::shared_lock<VaultMutex> lock(mu_);
      open = store_;
      if (!open && stateLocked() == kStateMigrationRequired) return errMigrationRequired;
    }
    if (open) {  // signing in again to the open workspace
      const bool signedIn = Authenticate(ctx, *open, email, password).ok();
      std::shared_lock<VaultMutex> lock(mu_);
      if (store_ != open) continue;  // locked or replaced meanwhile: judged again
      if (!signedIn) {
        lock.unlock();
        return fail();
      }
      return bootstrapLocked(ctx);
    }

    auto envelope = readVaultRecord(recordPath());
    if (!envelope.ok()) return fail();
    auto key = deriveVaultKey(password, *envelope);
    if (!key.ok()) return fail();

    std::unique_lock<VaultMutex> lock(mu_);
    if (store_) {  // another sign-in opened the workspace meanwhile
      key->wipe();
      continue;
    }
    // Never create the database here: a missing one fails like a wrong password.
    auto opened = openExistingEncryptedStore(ctx, joinPath(dataDir_, envelope->database), *key);
    key->wipe();
    if (!opened.ok()) {
      lock.unlock();
      return fail();
    }
    StorePtr store = std::move(*opened);
    if (!Authenticate(ctx, *store, email, password).ok() || !store->IntegrityCheck(ctx).ok()) {
      (void)store->Close();
      lock.unlock();
      return fail();
    }
    installStoreLocked(std::move(store));
    return bootstrapLocked(ctx);
  }
}

class Vault::Drain {
 public:
  explicit Drain(std::shared_ptr<StoreUses> uses) : uses_(std::move(uses)) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    std::lock_guard<std::mutex> l(uses_->mu);
    if (--uses_->locking == 0) uses_->cut = false;
  }

 private:
  std::shared_ptr<StoreUses> uses_;
};

Vault::Drain Vault::drainUses() {
  std::unique_lock<std::mutex> l(uses_->mu);
  uses_->locking++;
  if (!uses_->cv.wait_for(l, kLockDrain, [&] { return uses_->inUse == 0; })) uses_->cut = true;
  return Drain(uses_);
}

// The drain comes before the vault's lock is taken: a running request may still need its shared
// side (its telemetry, a bootstrap read) to finish.
Status Vault::Lock() {
  Status closed;
  {
    Drain drained = drainUses();
    std::unique_lock<VaultMutex> lock(mu_);
    closed = closeStoreLocked();
  }
  // What the workspace held (the engine's cache, the search state) goes back to the system.
  os::releaseFreedMemory();
  return closed;
}

Status Vault::Close() {
  Drain drained = drainUses();
  std::unique_lock<VaultMutex> lock(mu_);
  return closeStoreLocked();
}

Result<StorePtr> Vault::RequireStore() {
  std::shared_lock<VaultMutex> lock(mu_);
  if (!store_) return errVaultLocked;
  return store_;
}

Result<StorePtr> Vault::useStore() {
  {
    std::lock_guard<std::mutex> l(uses_->mu);
    if (uses_->locking > 0) return errVaultLocked;
  }
  std::shared_lock<VaultMutex> lock(mu_);
  if (!store_) return errVaultLocked;
  {
    std::lock_guard<std::mutex> l(uses_->mu);
    if (uses_->locking > 0) return errVaultLocked;
    uses_->inUse++;
  }
  // The pointer handed out shares ownership with the use, which ends when its last copy goes.
  struct Use {
    StorePtr store;
    std::shared_ptr<StoreUses> uses;
    ~Use() {
      std::lock_guard<std::mutex> l(uses->mu);
      uses->inUse--;
      uses->cv.notify_all();
    }
  };
  std::shared_ptr<Use> use(new Use{store_, uses_});
  return StorePtr(use, use->store.get());
}

Result<WorkspaceTicket> Vault::workspaceTicket() {
  std::shared_lock<VaultMutex> lock(mu_);
  if (!store_) return errVaultLocked;
  return WorkspaceTicket(workspace_);
}

Result<std::string> Vault::SQLiteVersion(const Context& ctx) {
  TOVANA_ASSIGN(StorePtr store, RequireStore());
  return store->SQLiteVersion(ctx);
}

// ---- the vault's own operations ----

const std::string& VaultAccess::dataDir() const { return vault_.dataDir_; }
VaultMutex& VaultAccess::mutex() { return vault_.mu_; }
std::string VaultAccess::recordPath() const { return vault_.recordPath(); }
std::string VaultAccess::databasePath() const { return joinPath(vault_.dataDir_, kWorkspaceDatabaseName); }
std::string VaultAccess::legacyPath() const { return vault_.legacyPath(); }
std::string VaultAccess::stateLocked() const { return vault_.stateLocked(); }
StorePtr VaultAccess::storeLocked() const { return vault_.store_; }
Result<StorePtr> VaultAccess::useStore() { return vault_.useStore(); }
void VaultAccess::installStoreLocked(StorePtr store, bool resumed) { vault_.installStoreLocked(std::move(store), resumed); }
Status VaultAccess::closeStoreLocked(bool pausing) { return vault_.closeStoreLocked(pausing); }
Result<VaultEnvelope> VaultAccess::readEnvelope() const { return readVaultRecord(vault_.recordPath()); }
Status VaultAccess::writeEnvelope(const VaultEnvelope& e) const { return writeVaultRecord(vault_.recordPath(), e); }
Instant VaultAccess::now() const { return vault_.now(); }
const ClockFn& VaultAccess::clock() const { return vault_.clock_; }
bool VaultAccess::lockCut() const {
  std::lock_guard<std::mutex> l(vault_.uses_->mu);
  return vault_.uses_->cut;
}

}  // namespace tovana::storage
