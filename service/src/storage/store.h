// One open workspace database: the encrypted store on the "xts" file layer (workspace, temporary,
// restored and migrated databases) or the legacy plain store of an older installation. A store
// owns exactly one SQLite connection, leased to one caller at a time in arrival order for a whole
// statement or transaction, its injectable UTC clock, and its private copy of the 64-byte key.
// Its open (pragmas, version check, migration) is here; the lease (lease.h), reads in runs
// (read_runs.h), group commit (group_commit.h) and the checkpointer (checkpointer.h) have files
// of their own.
//
// The locking model. Every mutex, condition variable and thread of a store and its connection,
// what each guards, and the one order they are taken in (a lock later in the list may be taken
// while one earlier is held, never the other way):
//   1. the Vault's lock (vault.h), shared by every request on the workspace;
//   2. telemetryMu: the analytics queue's rows, for a whole queueing or delivery pass;
//   3. GroupCommit::mu_ (group_commit.h) and its condition variable: the queue of group-commit
//      jobs and whether a group leads; never held while a runner runs, but taken briefly by the
//      leader while it holds the lease, to take its group;
//   4. the connection lease, LeaseQueue (lease.h), itself a capability: the Conn, its statement
//      cache and the copies kept beside it (sql.h) belong to its holder. Its mutex mu_ (with one
//      condition variable per waiter and idleCv_) guards the queue, the holder's context (read
//      without it by the engine's callbacks on the holder's thread) and the give-way state;
//      it is held for moments only, never while a statement runs;
//   5. localContextMu: the cached local context; clockMu_: the clock; Checkpointer::mu_ (with
//      its condition variable): the checkpointer thread's wake-up and stop flags. Leaves: nothing
//      is taken while one of them is held.
// The checkpointer thread runs on a connection of its own and takes none of these but its own
// mutex; the engine's file locks between the two connections are waited out by a busy handler.
// clang checks the annotations below (the storage library builds with -Werror=thread-safety).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/checkpointer.h"
#include "storage/group_commit.h"
#include "storage/lease.h"
#include "storage/mutex.h"
#include "storage/read_runs.h"
#include "storage/sql.h"

namespace tovana::storage {

inline constexpr const char* kWorkspaceDatabaseName = "tovana-workspace.db";
inline constexpr const char* kLegacyDatabaseName = "tovana-desktop.sqlite3";
inline constexpr const char* kMinimumSQLiteVersion = "3.51.3";
inline constexpr size_t kDatabaseKeySize = 64;
// The most a workspace database may grow to (its page count is capped to fit), so that every
// backup of it has a known largest size: 2 GiB, some twenty times a register of 100,000 voters
// with years of audit trail.
inline constexpr uint64_t kMaxWorkspaceDatabaseBytes = uint64_t{2} << 30;

class Store;
using StorePtr = std::shared_ptr<Store>;

// Opens (creating when missing) an encrypted database at `path` under the 64-byte key and brings
// it to the current schema.
Result<StorePtr> openEncryptedStore(const Context& ctx, const std::string& path, const SecureBytes& key);
// As above, but never creates a database file: a missing file fails.
Result<StorePtr> openExistingEncryptedStore(const Context& ctx, const std::string& path, const SecureBytes& key);
// Opens the legacy plain "tovana-desktop.sqlite3" in `dataDir` and brings it to the current schema.
Result<StorePtr> OpenStore(const Context& ctx, const std::string& dataDir);

int compareVersions(std::string_view a, std::string_view b);
std::string sqliteFileURL(std::string_view path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Exclusive use of the connection until the lease is destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& conn();

   private:
    friend class Store;
    explicit Lease(Store* s) : store_(s) {}
    Store* store_;
  };

  // Waits (in arrival order) for the connection. Fails with errDatabaseClosed once the store is
  // closing, or with the context's error when it ends first (leaving the queue at once). While
  // leased, the context's cancellation interrupts running statements. `writing`: the caller will
  // commit a write (see writersWaiting).
  Result<Lease> lease(const Context& ctx, bool writing = false);

  // Runs f(Conn&) -> Result<T> with the connection leased.
  template <typename F>
  auto withConn(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
    auto l = lease(ctx);
    if (!l.ok()) return l.error();
    return f(l->conn());
  }

  using RowRun = storage::RowRun;
  using RunFn = storage::RunFn;
  // A read whose length grows with a table, driven in runs (read_runs.h).
  Status readInRuns(const Context& ctx, std::string_view table, const RunFn& run) {
    return storage::readInRuns(ctx, *this, table, run);
  }

  // Runs f(Conn&) -> Result<T> inside one Transaction (sql.h) under a lease for writing; rolls
  // back when f fails or the commit fails.
  template <typename F>
  auto transaction(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
    auto l = lease(ctx, true);
    if (!l.ok()) return l.error();
    Conn& c = l->conn();
    auto tx = Transaction::begin(c);
    if (!tx.ok()) return tx.error();
    auto r = f(c);
    if (!r.ok()) return r;
    if (auto cm = tx->commit(); !cm.ok()) return cm.error();
    return r;
  }

  using GroupJob = storage::GroupJob;
  // Runs `job` in a group commit (group_commit.h).
  Status runGrouped(const Context& ctx, GroupJob& job);
  // How many jobs wait for a group leader to take them (diagnostics and tests).
  size_t queuedForGroup() const { return group_.queued(); }

  // The store's clock (UTC) and its timestamp text.
  Instant now() const EXCLUDES(clockMu_);
  std::string nowText() const { return formatTimestamp(now()); }
  void setClock(ClockFn clock) EXCLUDES(clockMu_);

  Status IntegrityCheck(const Context& ctx);
  Status Checkpoint(const Context& ctx);
  // Checkpoint that also reports whether every frame was copied back (no busy pages, log emptied).
  Result<bool> checkpointComplete(const Context& ctx);
  Result<std::string> SQLiteVersion(const Context& ctx);
  // The largest recorded schema version.
  Result<int64_t> SchemaVersion(const Context& ctx);
  // Closes the connection (waiting for the caller that holds it) and wipes the key. Harmless twice.
  Status Close();
  bool closed() const { return lease_.closing(); }
  // How many callers are waiting for the connection (diagnostics and tests).
  size_t waitingForLease() const { return lease_.waiting(); }
  // How many of them will write (a transaction or a group commit): their commits sync the log.
  size_t writersWaiting() const { return lease_.writersWaiting(); }

  const std::string& path() const { return path_; }
  bool encrypted() const { return encrypted_; }
  // The store's private key copy (empty for the legacy store and after Close).
  const SecureBytes& encryptionKey() const { return encryptionKey_; }

  // Held by the analytics queue (storage/telemetry_queue.h) for a whole queueing or delivery pass.
  std::mutex telemetryMu;

  // The local context (storage/local_context.h) once read: set up before the store is opened and
  // never changed while it is, so that a desk's write takes the connection once, for itself.
  Mutex localContextMu;
  std::string localProfileID GUARDED_BY(localContextMu);
  std::string localAdminID GUARDED_BY(localContextMu);

  // For tests: the version text verifyRuntime checks (empty: ask the engine).
  static void setVersionOverrideForTesting(std::string v);
  // For tests: the size cap of databases opened from now on (0: kMaxWorkspaceDatabaseBytes).
  static void setMaxDatabaseBytesForTesting(uint64_t bytes);

  // Asks the checkpointer to copy the log back (called after a commit that left a long log).
  void wakeCheckpointer() { checkpointer_.wake(); }

  // A read transaction on a connection of its own, begun while the store's connection was leased
  // and the log wholly copied back into the database file. While it lasts no checkpoint writes
  // into the file (later commits wait in the log), so the file's bytes on disk stay the workspace
  // as it stood then: a backup reads them in steps while every other caller goes on working.
  class FileSnapshot {
   public:
    ~FileSnapshot();  // ends the transaction and closes its connection
    FileSnapshot(const FileSnapshot&) = delete;
    FileSnapshot& operator=(const FileSnapshot&) = delete;
    // The largest recorded schema version as of the snapshot.
    int64_t schemaVersion() const { return schemaVersion_; }
    // The engine's quick check of the snapshot, with the message of Store::IntegrityCheck; it
    // stops early (failing) once `stopped` says so.
    Status IntegrityCheck(const std::function<bool()>& stopped);

   private:
    friend class Store;
    FileSnapshot() = default;
    std::unique_ptr<Conn> conn_;
    int64_t schemaVersion_ = 0;
  };
  // Holds the store's connection only for the short steps that begin the snapshot (the log left
  // by then copied back, the transaction begun). Encrypted stores only.
  Result<std::unique_ptr<FileSnapshot>> pinFileSnapshot(const Context& ctx);
  // Under the lease: a connection of its own that only reads, for a long read beside the store's
  // connection (each of its statements reads what was committed when it began). It never copies
  // the log back.
  Result<std::unique_ptr<Conn>> openReadConnection();

 private:
  friend Result<StorePtr> openStoreImpl(const Context&, const std::string&, const SecureBytes*, bool);
  friend Status readInRuns(const Context&, Store&, std::string_view, const RunFn&);
  Store() = default;
  Status verifyRuntime(const Context& ctx);
  // Opens the checkpointer's own connection and starts it (encrypted stores).
  Status startCheckpointer();
  // Brings the database to the current schema, in one transaction.
  Status migrate(const Context& ctx);

  std::string path_;
  bool encrypted_ = false;
  SecureBytes encryptionKey_;
  std::unique_ptr<Conn> conn_;  // belongs to the holder of lease_

  LeaseQueue lease_;
  GroupCommit group_;
  Checkpointer checkpointer_;
  mutable Mutex clockMu_;
  ClockFn clock_ GUARDED_BY(clockMu_);
};

}  // namespace tovana::storage
