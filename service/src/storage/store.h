// One open workspace database: the encrypted store on the "xts" file layer (workspace, temporary,
// restored and migrated databases) or the legacy plain store of an older installation. A store
// owns exactly one SQLite connection, leased to one caller at a time in arrival order for a whole
// statement or transaction, its injectable UTC clock, and its private copy of the 64-byte key.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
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

  // One run of a read in runs: the rows of rowids first..last, to be read in rowid order by one
  // statement of its own. The run tells took(rowid) of each row it has consumed, so that a run
  // stopped half-way is taken up again after the last row it consumed.
  struct RowRun {
    int64_t first = 0, last = 0;
    int64_t next = 0;  // the first rowid not yet consumed
    void took(int64_t rowid) { next = rowid + 1; }
  };
  using RunFn = std::function<Status(Conn&, RowRun&)>;

  // How long a read in runs keeps the connection while somebody waits for it: past it, its
  // statement is stopped and the connection goes to the waiters before the read goes on.
  static constexpr std::chrono::milliseconds kReadSlice{20};

  // A read whose length grows with a table (the exports), driven in runs of the rowids that `table` holds when it begins, so that it never
  // keeps the connection from a waiting writer for long: between runs, and within one once it has
  // held the connection for kReadSlice while another caller waits, it gives the connection up and
  // queues for it again behind the waiters. Rows written meanwhile show as they are when their run
  // reads them; rows added after the read began are not read; no row is read twice. A run of one
  // rowid is never stopped, so the read always moves on. `table` is a name from the code, never
  // from a request.
  Status readInRuns(const Context& ctx, std::string_view table, const RunFn& run);

  // Runs f(Conn&) -> Result<T> inside BEGIN IMMEDIATE ... COMMIT; rolls back when f fails or the
  // commit fails.
  template <typename F>
  auto transaction(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
    auto l = lease(ctx, true);
    if (!l.ok()) return l.error();
    Conn& c = l->conn();
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return b.error();
    auto r = f(c);
    if (!r.ok()) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    if (auto cm = c.exec("COMMIT"); !cm.ok()) {
      (void)c.exec("ROLLBACK");
      return cm.error();
    }
    return r;
  }

  // Group commit. A write that may share its transaction with others queues a job. The first
  // queued caller that finds no group running leads one: it leases the connection, takes every job
  // with the same runner queued by then (its own among them) and hands them all to that runner
  // under the one lease; the runner writes them in one transaction and leaves each job's answer in
  // it. Jobs queued while a group runs wait for the next leader.
  class GroupJob {
   public:
    using Runner = void (*)(Conn&, const std::vector<GroupJob*>&);
    explicit GroupJob(Runner runner) : runner_(runner) {}
    virtual ~GroupJob() = default;

   private:
    friend class Store;
    Runner runner_;
    bool taken_ = false;    // a leader runs it (guarded by groupMu_)
    bool settled_ = false;  // its runner returned (guarded by groupMu_)
  };
  // Returns once a runner has run `job` (its answer is then in the job), or with an error when it
  // was never run: the connection could not be leased for its group (the store closing) or the
  // context ended before a leader took it.
  Status runGrouped(const Context& ctx, GroupJob& job);
  // How many jobs wait for a group leader to take them (diagnostics and tests).
  size_t queuedForGroup() const;

  // The store's clock (UTC) and its timestamp text.
  Instant now() const;
  std::string nowText() const { return formatTimestamp(now()); }
  void setClock(ClockFn clock);

  Status IntegrityCheck(const Context& ctx);
  Status Checkpoint(const Context& ctx);
  // Checkpoint that also reports whether every frame was copied back (no busy pages, log emptied).
  Result<bool> checkpointComplete(const Context& ctx);
  Result<std::string> SQLiteVersion(const Context& ctx);
  // The largest recorded schema version.
  Result<int64_t> SchemaVersion(const Context& ctx);
  // Closes the connection (waiting for the caller that holds it) and wipes the key. Harmless twice.
  Status Close();
  bool closed() const;
  // How many callers are waiting for the connection (diagnostics and tests).
  size_t waitingForLease() const;
  // How many of them will write (a transaction or a group commit): their commits sync the log.
  size_t writersWaiting() const;

  const std::string& path() const { return path_; }
  bool encrypted() const { return encrypted_; }
  // The store's private key copy (empty for the legacy store and after Close).
  const SecureBytes& encryptionKey() const { return encryptionKey_; }

  std::mutex telemetryMu;

  // The local context (storage/local_context.h) once read: set up before the store is opened and
  // never changed while it is, so that a desk's write takes the connection once, for itself.
  std::mutex localContextMu;
  std::string localProfileID, localAdminID;

  // For tests: the version text verifyRuntime checks (empty: ask the engine).
  static void setVersionOverrideForTesting(std::string v);
  // For tests: the size cap of databases opened from now on (0: kMaxWorkspaceDatabaseBytes).
  static void setMaxDatabaseBytesForTesting(uint64_t bytes);

  // Asks the checkpointer to copy the log back (called after a commit that left a long log).
  void wakeCheckpointer();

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

 private:
  friend Result<StorePtr> openStoreImpl(const Context&, const std::string&, const SecureBytes*, bool);
  Store() = default;
  Status verifyRuntime(const Context& ctx);
  // A connection of its own and a thread that copy the log back into the database while the
  // store's connection goes on writing (encrypted stores).
  Status startCheckpointer();
  void stopCheckpointer();
  Status migrate(const Context& ctx);
  void releaseLease();
  // Lets waiters stop the statements of the lease in progress after kReadSlice (or not), through a
  // child of `bounded` that they cancel.
  void yieldableLease(const Context& bounded, bool yieldable);
  // Whether a waiter asked the holder of the lease to give way.
  bool yieldAsked() const;

  std::string path_;
  bool encrypted_ = false;
  SecureBytes encryptionKey_;
  std::unique_ptr<Conn> conn_;

  // Callers waiting for the connection, in arrival order; the releaser hands it to the first.
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    bool writing = false;
  };
  mutable std::mutex mu_;
  std::condition_variable idleCv_;  // the connection is free and nobody waits (for Close)
  std::deque<Waiter*> queue_;
  bool held_ = false;
  bool closing_ = false;
  Context leaseCtx_;
  // A lease held by a read in runs: a waiter cancels yieldCtx_ once it was granted kReadSlice ago.
  bool yieldable_ = false;
  bool yieldAsked_ = false;
  Context::Clock::time_point grantedAt_{};
  Context yieldCtx_;
  ClockFn clock_;

  sqlite3* checkpointDb_ = nullptr;
  std::thread checkpointer_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool checkpointWanted_ = false, checkpointStop_ = false;

  mutable std::mutex groupMu_;
  std::condition_variable groupCv_;  // a group was settled or its leader stepped down
  std::deque<GroupJob*> groupQueue_;
  bool groupLeading_ = false;
};

}  // namespace tovana::storage
