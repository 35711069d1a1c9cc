#include "storage/vault.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "storage/backup.h"
#include "storage/passwords.h"
#include "storage/restore.h"

namespace tovana::storage {

const Sentinel errVaultLocked{"desktop workspace is locked"};
const Sentinel errMigrationRequired{"desktop workspace requires encrypted migration"};
const Sentinel errEnvelopeInvalid{"desktop vault envelope is invalid"};

namespace {

constexpr size_t kSaltBytes = 32;
constexpr size_t kMaxRecordBytes = 1 << 20;
constexpr auto kDirLockWait = std::chrono::seconds(5);

void removeDatabaseFiles(const std::string& path) {
  (void)removeFile(path);
  (void)removeFile(path + "-wal");
  (void)removeFile(path + "-shm");
}

// Runs a clean-up when it goes out of scope unless disarmed.
class CleanUp {
 public:
  explicit CleanUp(std::function<void()> f) : f_(std::move(f)) {}
  ~CleanUp() {
    if (f_) f_();
  }
  void disarm() { f_ = nullptr; }

 private:
  std::function<void()> f_;
};

}  // namespace

// ---- record ----

nlohmann::ordered_json toJSON(const VaultEnvelope& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = e.version;
  j["database"] = e.database;
  j["kdf"] = e.kdf;
  j["salt"] = e.salt;
  j["memory_kib"] = e.memoryKiB;
  j["iterations"] = e.iterations;
  j["parallelism"] = e.parallelism;
  j["created_at"] = e.createdAt;
  if (!e.migratedAt.empty()) j["migrated_at"] = e.migratedAt;
  return j;
}

Result<VaultEnvelope> envelopeFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error("decode desktop vault envelope: not a JSON object");
  VaultEnvelope e;
  e.version = 0;
  e.database.clear();
  e.kdf.clear();
  e.memoryKiB = 0;
  e.iterations = 0;
  e.parallelism = 0;
  auto unsignedIn = [](const nlohmann::json& v, uint64_t max, const std::string& key) -> Result<uint64_t> {
    if (!v.is_number_integer()) return errorf("decode desktop vault envelope: {} is not an integer", key);
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      return errorf("decode desktop vault envelope: {} is out of range", key);
    }
    return v.get<uint64_t>();
  };
  auto text = [](const nlohmann::json& v, std::string& out, const std::string& key) -> Status {
    if (!v.is_string()) return errorf("decode desktop vault envelope: {} is not text", key);
    out = v.get<std::string>();
    return {};
  };
  // Members in document order, names without regard to letter case; a later duplicate wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (v.is_null()) continue;
    if (equalFold(key, "version")) {
      if (!v.is_number_integer()) return Error("decode desktop vault envelope: version is not an integer");
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error("decode desktop vault envelope: version is out of range");
      }
      e.version = v.get<int64_t>();
    } else if (equalFold(key, "database")) {
      TOVANA_TRY(text(v, e.database, key));
    } else if (equalFold(key, "kdf")) {
      TOVANA_TRY(text(v, e.kdf, key));
    } else if (equalFold(key, "salt")) {
      TOVANA_TRY(text(v, e.salt, key));
    } else if (equalFold(key, "memory_kib")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT32_MAX, key));
      e.memoryKiB = static_cast<uint32_t>(n);
    } else if (equalFold(key, "iterations")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT32_MAX, key));
      e.iterations = static_cast<uint32_t>(n);
    } else if (equalFold(key, "parallelism")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT8_MAX, key));
      e.parallelism = static_cast<uint8_t>(n);
    } else if (equalFold(key, "created_at")) {
      TOVANA_TRY(text(v, e.createdAt, key));
    } else if (equalFold(key, "migrated_at")) {
      TOVANA_TRY(text(v, e.migratedAt, key));
    }
  }
  return e;
}

Result<VaultEnvelope> parseEnvelope(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& ex) {
    return Error(fmt::format("decode desktop vault envelope: {}", ex.what()));
  }
  return envelopeFromJSON(j);
}

Status validateEnvelope(const VaultEnvelope& e) {
  if (e.version != 1 || e.kdf != "argon2id" || e.database != kWorkspaceDatabaseName) return errEnvelopeInvalid;
  if (e.memoryKiB < 32768 || e.memoryKiB > 1048576) return errEnvelopeInvalid;
  if (e.iterations < 2 || e.iterations > 10) return errEnvelopeInvalid;
  if (e.parallelism < 1 || e.parallelism > 16) return errEnvelopeInvalid;
  std::string salt;
  bool ok = base64RawDecode(e.salt, salt) && salt.size() == kSaltBytes;
  zeroBytes(salt);
  if (!ok) return errEnvelopeInvalid;
  return {};
}

Result<SecureBytes> deriveVaultKey(std::string_view password, const VaultEnvelope& e) {
  TOVANA_TRY(validateEnvelope(e));
  std::string salt;
  if (!base64RawDecode(e.salt, salt) || salt.size() != kSaltBytes) {
    zeroBytes(salt);
    return errEnvelopeInvalid;
  }
  SecureBytes key(kDatabaseKeySize);
  int rc = argon2idGated(e.iterations, e.memoryKiB, e.parallelism, password, salt.data(), salt.size(), key.data(),
                         key.size());
  zeroBytes(salt);
  if (rc != ARGON2_OK) return errorf("derive desktop vault key: {}", argon2_error_message(rc));
  return key;
}

Result<NewEnvelope> newVaultEnvelope(std::string_view password, Instant now) {
  if (codePointCount(password) < 12) return Error("administrator password must contain at least 12 characters");
  uint8_t raw[kSaltBytes];
  if (auto r = randomBytes(raw, sizeof raw); !r.ok()) return r.error().wrap("generate desktop vault salt");
  NewEnvelope out;
  out.envelope.salt = base64RawEncode(raw, sizeof raw);
  zeroBytes(raw, sizeof raw);
  out.envelope.createdAt = formatTimestamp(now);
  TOVANA_ASSIGN(out.key, deriveVaultKey(password, out.envelope));
  return out;
}

Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, unsigned mode) {
  std::string text;
  try {
    text = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    return Error(e.what()).wrap("encode desktop vault envelope");
  }
  // writeFileAtomic fsyncs the file before the rename and the directory after it. Its failures
  // name the step: up to the rename the new file was never in place ("write"), from the rename on
  // it is the commit.
  Status s = writeFileAtomic(path, text, mode);
  if (s.ok()) return s;
  const std::string& t = s.error().text();
  const bool beforeRename = t.rfind("rename ", 0) != 0 && t.find(path + ".tmp") != std::string::npos;
  return s.error().wrap(beforeRename ? "write desktop vault envelope" : "commit desktop vault envelope");
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void delayAuthentication(std::chrono::steady_clock::time_point start) {
  std::this_thread::sleep_until(start + kAuthenticationFloor);
}

// ---- lock ----

void VaultMutex::lock() {
  std::unique_lock<std::mutex> l(m_);
  writersWaiting_++;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  writersWaiting_--;
  writer_ = true;
}

bool VaultMutex::try_lock() {
  std::lock_guard<std::mutex> l(m_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void VaultMutex::unlock() {
  std::lock_guard<std::mutex> l(m_);
  writer_ = false;
  cv_.notify_all();
}

void VaultMutex::lock_shared() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
  readers_++;
}

void VaultMutex::unlock_shared() {
  std::lock_guard<std::mutex> l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

int VaultMutex::waitingWriters() {
  std::lock_guard<std::mutex> l(m_);
  return writersWaiting_;
}

// ---- vault ----

Result<VaultPtr> OpenVault(const std::string& dataDir) { return OpenVault(dataDir, kDirLockWait); }

Result<VaultPtr> OpenVault(const std::string& dataDir, std::chrono::milliseconds lockWait) {
  if (dataDir.empty()) return Error("desktop data directory is required");
  if (auto d = makeDirs(dataDir, 0700); !d.ok()) return d.error().wrap("create desktop data directory");
  int fd = open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errorf("open desktop data directory: {}", strerror(errno));
  // One service per data directory. A restart starts the new service right after killing the old
  // one, so wait a little for the old lock to go.
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = errorf("lock desktop data directory: {}", strerror(errno));
      close(fd);
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return errorf("desktop data directory {} is in use by another local service", dataDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)recoverInterruptedRestore(dataDir);  // a restore cut short is undone before any state is read
  return VaultPtr(new Vault(dataDir, fd));
}

Vault::~Vault() {
  {
    std::unique_lock<VaultMutex> lock(mu_);
    (void)closeStoreLocked();
  }
  if (dirLockFd_ >= 0) close(dirLockFd_);
}

std::string Vault::recordPath() const { return joinPath(dataDir_, kVaultRecordName); }
std::string Vault::databasePath() const { return joinPath(dataDir_, kWorkspaceDatabaseName); }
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

Result<VaultEnvelope> Vault::readEnvelope() const {
  TOVANA_ASSIGN(std::string text, readFile(recordPath(), kMaxRecordBytes));
  TOVANA_ASSIGN(VaultEnvelope e, parseEnvelope(text));
  TOVANA_TRY(validateEnvelope(e));
  return e;
}

Status Vault::writeEnvelope(const VaultEnvelope& e) const { return writeJSONAtomic(recordPath(), toJSON(e), 0600); }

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
  CleanUp cleanup([&] {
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
  if (chmod(finalPath.c_str(), 0600) != 0) {
    Error e = errorf("chmod {}: {}", finalPath, strerror(errno));
    (void)removeFile(finalPath);
    return e.wrap("protect encrypted desktop database");
  }
  if (auto s = writeEnvelope(fresh.envelope); !s.ok()) {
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
  cleanup.disarm();
  installStoreLocked(std::move(*opened));
  return resp;
}

// The slow steps of a sign-in (key derivation, password check, the failure delay) run without the
// vault's lock, so that failed sign-ins never hold up the requests of the open workspace; the
// exclusive lock is taken only to open the workspace with a derived key, and the password check
// under it is reached only by a key that opened the database.
Result<BootstrapResponse> Vault::Unlock(const Context& ctx, std::string_view email, std::string_view password) {
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&]() -> Error {
    delayAuthentication(start);
    return errInvalidCredentials;
  };
  // Signing in again to the open workspace.
  auto againstOpen = [&](const StorePtr& open) -> Result<BootstrapResponse> {
    if (!Authenticate(ctx, *open, email, password).ok()) return fail();
    std::shared_lock<VaultMutex> lock(mu_);
    if (!store_) return fail();  // locked meanwhile
    return bootstrapLocked(ctx);
  };
  {
    std::shared_lock<VaultMutex> lock(mu_);
    if (StorePtr open = store_) {
      lock.unlock();
      return againstOpen(open);
    }
    if (stateLocked() == kStateMigrationRequired) return errMigrationRequired;
  }

  auto envelope = readEnvelope();
  if (!envelope.ok()) return fail();
  auto key = deriveVaultKey(password, *envelope);
  if (!key.ok()) return fail();

  std::unique_lock<VaultMutex> lock(mu_);
  if (StorePtr open = store_) {  // another sign-in opened the workspace meanwhile
    key->wipe();
    lock.unlock();
    return againstOpen(open);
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

Status Vault::Lock() {
  std::unique_lock<VaultMutex> lock(mu_);
  return closeStoreLocked();
}

Status Vault::Close() {
  std::unique_lock<VaultMutex> lock(mu_);
  return closeStoreLocked();
}

Result<StorePtr> Vault::RequireStore() {
  std::shared_lock<VaultMutex> lock(mu_);
  if (!store_) return errVaultLocked;
  return store_;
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

}  // namespace tovana::storage
