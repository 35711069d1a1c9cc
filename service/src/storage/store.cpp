#include "storage/store.h"

#include "storage/search_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "storage/audit_copy.h"
#include "storage/like.h"
#include "storage/schema.h"
#include "storage/xts_vfs.h"

namespace tovana::storage {


namespace {

Mutex gVersionOverrideMu;
std::string gVersionOverride GUARDED_BY(gVersionOverrideMu);
std::atomic<uint64_t> gMaxBytesForTesting{0};

// Gives the key to the file layer through a file control, so that its hex text never passes
// through SQL text that the engine would keep; the hex copy is wiped at once.
Status enterKey(sqlite3* db, const SecureBytes& key) {
  std::string hex = hexEncode(key.data(), key.size());
  char name[] = "hexkey";
  char* args[3] = {nullptr, name, hex.data()};
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PRAGMA, args);
  zeroBytes(hex);
  if (args[0] != nullptr) sqlite3_free(args[0]);
  if (rc != SQLITE_OK) return sqliteError(nullptr, rc);
  return {};
}

Status execPragma(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db, rc);
  return {};
}

// Caps the page count so that the database file stays within kMaxWorkspaceDatabaseBytes.
Status capDatabaseSize(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr);
  int64_t pageSize = 0;
  if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) pageSize = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (pageSize <= 0) return sqliteError(db, rc == SQLITE_OK ? SQLITE_ERROR : rc);
  const uint64_t testCap = gMaxBytesForTesting.load();
  const uint64_t cap = testCap != 0 ? testCap : kMaxWorkspaceDatabaseBytes;
  return execPragma(db, fmt::format("PRAGMA max_page_count={}", cap / pageSize).c_str());
}

// Waits out a lock held by the store's checkpointer, which holds them for moments only, in steps
// of a millisecond (the engine's own handler sleeps ever longer, up to 100 ms a try), for at most
// five seconds.
int shortBusyWaits(void*, int tries) {
  if (tries >= 5000) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Status initEncrypted(sqlite3* db, const SecureBytes& key) {
  TOVANA_TRY(enterKey(db, key));
  sqlite3_busy_handler(db, shortBusyWaits, nullptr);
  TOVANA_TRY(execPragma(db, "PRAGMA foreign_keys=ON"));
  TOVANA_TRY(execPragma(db, "PRAGMA journal_mode=WAL"));
  TOVANA_TRY(execPragma(db, "PRAGMA temp_store=MEMORY"));
  TOVANA_TRY(execPragma(db, "PRAGMA secure_delete=ON"));
  // An engine cache that holds a whole workspace of 100,000 voters with its indexes: every page
  // that stays cached is a page the file layer need not read and decrypt again.
  TOVANA_TRY(execPragma(db, "PRAGMA cache_size=-65536"));
  // Full synchronous mode: with the layer's 512-byte sectors the engine pads log commits to whole
  // sectors, so a torn sector write can never damage an earlier committed frame.
  TOVANA_TRY(execPragma(db, "PRAGMA synchronous=FULL"));
  // The connection never checkpoints by itself: the store's checkpointer copies the log back on a
  // connection of its own (see Store::startCheckpointer), so that no writer holds the connection
  // while tens of megabytes of log are decrypted, re-encrypted and synced. Backups checkpoint the
  // log first.
  TOVANA_TRY(execPragma(db, "PRAGMA wal_autocheckpoint=0"));
  // Once a checkpoint has copied the log back, the next writer restarting it cuts the file down
  // to this size, so a burst of imports does not leave tens of megabytes of log beside the database.
  TOVANA_TRY(execPragma(db, "PRAGMA journal_size_limit=4194304"));
  TOVANA_TRY(capDatabaseSize(db));
  return {};
}

Status initLegacy(sqlite3* db) {
  sqlite3_busy_timeout(db, 5000);
  TOVANA_TRY(execPragma(db, "PRAGMA foreign_keys=ON"));
  TOVANA_TRY(execPragma(db, "PRAGMA journal_mode=WAL"));
  return {};
}

}  // namespace

Result<StorePtr> openStoreImpl(const Context& ctx, const std::string& path, const SecureBytes* key, bool create) {
  const bool encrypted = key != nullptr;
  if (encrypted && key->size() != kDatabaseKeySize) return Error("invalid desktop vault key");
  if (auto d = makeDirs(parentDir(path), 0700); !d.ok()) return d.error().wrap("create desktop data directory");

  StorePtr store(new Store());
  store->path_ = path;
  store->encrypted_ = encrypted;
  if (encrypted) store->encryptionKey_ = key->clone();

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (create) flags |= SQLITE_OPEN_CREATE;
  const char* vfs = nullptr;
  if (encrypted) {
    auto reg = registerXtsVfs();
    if (!reg.ok()) {
      store->encryptionKey_.wipe();
      return reg.error().wrap("open encrypted desktop database");
    }
    vfs = kXtsVfsName;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, rc);
    sqlite3_close(db);
    store->encryptionKey_.wipe();
    return e.wrap(encrypted ? "open encrypted desktop database" : "open desktop database");
  }
  store->conn_ = std::make_unique<Conn>(db);
  store->lease_.attach(db);
  sqlite3_extended_result_codes(db, 1);
  if (auto f = registerTextFunctions(db, store->lease_.statementContext()); !f.ok()) {
    (void)store->Close();
    return f.error().wrap(encrypted ? "open encrypted desktop database" : "open desktop database");
  }

  // The connection initialiser runs before any statement; its failure is the failure of the first
  // statement, the version query.
  Status init = encrypted ? initEncrypted(db, store->encryptionKey_) : initLegacy(db);
  if (!init.ok()) {
    (void)store->Close();
    return init.error().wrap("read sqlite version");
  }
  if (auto v = store->verifyRuntime(ctx); !v.ok()) {
    (void)store->Close();
    return v.error();
  }
  if (auto m = store->migrate(ctx); !m.ok()) {
    (void)store->Close();
    return m.error();
  }
  if (auto p = prepareSearchState(*store->conn_); !p.ok()) {
    (void)store->Close();
    return p.error().wrap("prepare the search state");
  }
  if (encrypted) {
    if (auto c = store->startCheckpointer(); !c.ok()) {
      (void)store->Close();
      return c.error().wrap("open encrypted desktop database");
    }
  }
  return store;
}

Result<StorePtr> openEncryptedStore(const Context& ctx, const std::string& path, const SecureBytes& key) {
  return openStoreImpl(ctx, path, &key, true);
}

Result<StorePtr> openExistingEncryptedStore(const Context& ctx, const std::string& path, const SecureBytes& key) {
  return openStoreImpl(ctx, path, &key, false);
}

Result<StorePtr> OpenStore(const Context& ctx, const std::string& dataDir) {
  std::string dir = trim(dataDir);
  if (dir.empty()) return Error("desktop data directory is required");
  if (auto d = makeDirs(dataDir, 0700); !d.ok()) return d.error().wrap("create desktop data directory");
  return openStoreImpl(ctx, joinPath(dataDir, kLegacyDatabaseName), nullptr, true);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    long long out[3] = {0, 0, 0};
    size_t idx = 0, start = 0;
    while (idx < 3) {
      size_t dot = v.find('.', start);
      std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      long long n = 0;
      bool ok = !p.empty();
      size_t i = 0;
      if (ok && (p[0] == '+' || p[0] == '-')) i = 1;
      if (i == p.size()) ok = false;
      for (; ok && i < p.size(); i++) {
        if (p[i] < '0' || p[i] > '9' || n > 100000000000LL) {
          ok = false;
          break;
        }
        n = n * 10 + (p[i] - '0');
      }
      if (ok && p[0] == '-') n = -n;
      out[idx++] = ok ? n : 0;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return std::array<long long, 3>{out[0], out[1], out[2]};
  };
  auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; i++) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

std::string sqliteFileURL(std::string_view path) {
  std::string out = "file:";
  for (char c : path) out.push_back(c == '\\' ? '/' : c);
  return out;
}

Store::~Store() { (void)Close(); }

Store::Lease::~Lease() NO_THREAD_SAFETY_ANALYSIS {
  if (store_ != nullptr) store_->lease_.release();
}

Conn& Store::Lease::conn() { return *store_->conn_; }

// The handle carries the lease out of the analysis' sight: what a caller does with the connection
// is the holder's.
Result<Store::Lease> Store::lease(const Context& ctx, bool writing) NO_THREAD_SAFETY_ANALYSIS {
  Error why("");
  if (!lease_.acquire(ctx, writing, why)) return why;
  return Lease(this);
}

Status Store::runGrouped(const Context& ctx, GroupJob& job) {
  return group_.run(ctx, job, [this](const Context& c, const std::function<void(Conn&)>& runner) -> Status {
    TOVANA_ASSIGN(Lease l, lease(c, true));
    runner(l.conn());
    return {};
  });
}

Instant Store::now() const {
  MutexLock lock(clockMu_);
  return clock_ ? clock_() : systemNow();
}

void Store::setClock(ClockFn clock) {
  MutexLock lock(clockMu_);
  clock_ = std::move(clock);
}

Status Store::startCheckpointer() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           kXtsVfsName);
  Status ready = rc == SQLITE_OK ? enterKey(db, encryptionKey_) : sqliteError(db, rc);
  if (ready.ok()) ready = execPragma(db, "PRAGMA synchronous=FULL");
  if (!ready.ok()) {
    sqlite3_close(db);
    return ready;
  }
  checkpointer_.start(db, conn_->raw());
  return {};
}

Status Store::Close() {
  // Nobody is inside the store once the lease is closed, so that the caller may drop it.
  lease_.close();
  checkpointer_.stop();
  Status out;
  if (conn_) {
    int rc = conn_->close();
    if (rc != SQLITE_OK) out = Error(fmt::format("close desktop database: {}", sqlite3_errstr(rc)));
    conn_.reset();
  }
  encryptionKey_.wipe();
  return out;
}

void Store::setMaxDatabaseBytesForTesting(uint64_t bytes) { gMaxBytesForTesting = bytes; }

void Store::setVersionOverrideForTesting(std::string v) {
  MutexLock lock(gVersionOverrideMu);
  gVersionOverride = std::move(v);
}

// Every open brings the database to the current schema, in one transaction.
Status Store::migrate(const Context& ctx) {
  auto l = lease(ctx);
  if (!l.ok()) return l.error().wrap("start schema migration");
  Conn& c = l->conn();
  return immediateTransaction(c, [&]() -> Status {
    if (auto r = c.exec(kSchemaText1); !r.ok()) return r.error().wrap("apply schema migration");
    if (auto r = c.run("INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES(1, ?)", nowText()); !r.ok())
      return r.error().wrap("record schema migration");
    if (auto r = c.exec(kSchemaText2); !r.ok()) return r.error().wrap("apply phase 1 schema migration");
    if (auto r = c.run("INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES(2, ?)", nowText()); !r.ok())
      return r.error().wrap("record phase 1 schema migration");
    auto n = c.queryInt("SELECT COUNT(*) FROM schema_migrations WHERE version = 3");
    if (!n.ok()) return n.error().wrap("check phase 3 schema migration");
    if (*n == 0) {
      if (auto r = c.exec(kSchemaVersion3); !r.ok()) return r.error().wrap("apply phase 3 schema migration");
      if (auto r = c.run("INSERT INTO schema_migrations(version, applied_at) VALUES(3, ?)", nowText()); !r.ok())
        return r.error().wrap("record phase 3 schema migration");
    }
    if (auto r = ensureAuditChanges(c); !r.ok()) return r.error().wrap("prepare the audit listing's counter");
    return {};
  });
}

Result<std::string> Store::SQLiteVersion(const Context& ctx) {
  {
    MutexLock lock(gVersionOverrideMu);
    if (!gVersionOverride.empty()) return gVersionOverride;
  }
  return withConn(ctx, [](Conn& c) -> Result<std::string> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT sqlite_version()"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return Error("no version row");
    return st.text(0);
  });
}

Status Store::verifyRuntime(const Context& ctx) {
  auto v = SQLiteVersion(ctx);
  if (!v.ok()) return v.error().wrap("read sqlite version");
  if (compareVersions(*v, kMinimumSQLiteVersion) < 0)
    return errorf("sqlite {} is unsupported; minimum is {}", *v, kMinimumSQLiteVersion);
  return {};
}

namespace {

Status quickCheck(const Result<std::string>& r) {
  if (!r.ok()) return r.error().wrap("run desktop database integrity check");
  if (*r != "ok") return Error("desktop database integrity check failed");
  return {};
}

Result<std::string> quickCheckRow(Conn& c) {
  TOVANA_ASSIGN(Stmt st, c.prepare("PRAGMA quick_check"));
  TOVANA_ASSIGN(bool row, st.step());
  if (!row) return Error("no result row");
  return st.text(0);
}

}  // namespace

Status Store::IntegrityCheck(const Context& ctx) { return quickCheck(withConn(ctx, quickCheckRow)); }

Store::FileSnapshot::~FileSnapshot() {
  if (conn_) (void)conn_->exec("COMMIT");
}

Status Store::FileSnapshot::IntegrityCheck(const std::function<bool()>& stopped) {
  sqlite3_progress_handler(
      conn_->raw(), 1000, [](void* arg) { return (*static_cast<const std::function<bool()>*>(arg))() ? 1 : 0; },
      const_cast<std::function<bool()>*>(&stopped));
  Status out = quickCheck(quickCheckRow(*conn_));
  sqlite3_progress_handler(conn_->raw(), 0, nullptr, nullptr);
  return out;
}

Result<std::unique_ptr<Store::FileSnapshot>> Store::pinFileSnapshot(const Context& ctx) {
  if (!encrypted_) return Error("only an encrypted workspace has a file snapshot");
  std::unique_ptr<FileSnapshot> snap(new FileSnapshot());
  {
    // Under the lease: a closing store wipes its key only once the lease is let go.
    TOVANA_ASSIGN(Lease held, lease(ctx));
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             kXtsVfsName);
    Status ready = rc == SQLITE_OK ? enterKey(db, encryptionKey_) : sqliteError(db, rc);
    if (!ready.ok()) {
      sqlite3_close(db);
      return ready.error().wrap("open the workspace snapshot");
    }
    snap->conn_ = std::make_unique<Conn>(db);
  }
  sqlite3* db = snap->conn_->raw();
  // Its close must not copy the log into the file behind the store's back, and it reads each
  // page once: a small cache does.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  TOVANA_TRY(execPragma(db, "PRAGMA cache_size=-2048"));
  // The log is copied back without holding the connection; what the writers add meanwhile (a
  // few frames) is copied with it held, and with nobody able to write the transaction then
  // begins on the file alone (a log wholly copied back is not read).
  for (int attempt = 0; attempt < 200; attempt++) {
    if (attempt > 0) {
      if (auto e = ctx.err(); !e.ok()) return e.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Busy: the checkpointer is copying on its own connection; the writers go on meanwhile.
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) continue;
    {
      TOVANA_ASSIGN(Lease held, lease(ctx));
      int logged = -1, copied = -1;
      const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
      if (rc == SQLITE_OK && logged == copied) {
        TOVANA_TRY(snap->conn_->exec("BEGIN"));
        auto version = snap->conn_->queryInt("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (!version.ok()) {
          (void)snap->conn_->exec("ROLLBACK");
          return version.error();
        }
        snap->schemaVersion_ = *version;
        return snap;
      }
    }
  }
  return Error("the log could not be copied back for the workspace snapshot");
}

Result<std::unique_ptr<Conn>> Store::openReadConnection() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           encrypted_ ? kXtsVfsName : nullptr);
  Status ready = rc != SQLITE_OK ? Status(sqliteError(db, rc)) : encrypted_ ? enterKey(db, encryptionKey_) : Status();
  if (ready.ok()) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ready = execPragma(db, "PRAGMA query_only=1");
  }
  if (!ready.ok()) {
    sqlite3_close(db);
    return ready.error().wrap("open a reading connection");
  }
  return std::make_unique<Conn>(db);
}

Status Store::Checkpoint(const Context& ctx) {
  auto r = withConn(ctx, [](Conn& c) -> Status { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!r.ok()) return r.error().wrap("checkpoint desktop database");
  return {};
}

Result<bool> Store::checkpointComplete(const Context& ctx) {
  auto r = withConn(ctx, [](Conn& c) -> Result<bool> {
    TOVANA_ASSIGN(Stmt st, c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return false;
    return st.int64(0) == 0;
  });
  if (!r.ok()) return r.error().wrap("checkpoint desktop database");
  return r;
}

Result<int64_t> Store::SchemaVersion(const Context& ctx) {
  return withConn(ctx, [](Conn& c) { return c.queryInt("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"); });
}

}  // namespace tovana::storage
