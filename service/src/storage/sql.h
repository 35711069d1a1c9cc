// Thin C++ layer over one SQLite connection: prepared statements with a per-connection cache,
// typed binding and reading, and engine failures turned into Errors with sentinels that callers
// can test (constraint, busy, interrupted, not a database, closed).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"

namespace tovana::storage {

extern const Sentinel errDatabaseClosed;  // "sql: database is closed"
extern const Sentinel errSqlConstraint;   // any constraint failure (text is the engine's)
extern const Sentinel errSqlBusy;
extern const Sentinel errSqlFull;         // the database or the disk under it is full
extern const Sentinel errSqlInterrupted;
extern const Sentinel errSqlNotADatabase;
extern const Sentinel errSqlGeneric;

// The engine's message for the last failure on db, with the matching sentinel identity.
Error sqliteError(sqlite3* db, int rc);
// The engine's failure for a full database or disk (errSqlFull).
Error fullDiskError();

class Conn;

// One statement of a connection's cache; `inUse` while a Stmt borrows it.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

// A prepared statement borrowed from the connection for one use; reset when it goes away.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding is 1-based like the engine's.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bindNull(int i);
  Stmt& bindBlob(int i, const void* data, size_t n);
  // Binds every argument in order from index 1.
  template <typename... Args>
  Stmt& bindAll(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status exec();
  // Back to before the first row, keeping the bindings.
  void reset();

  int columnCount() const;
  bool isNull(int col) const;
  std::string text(int col) const;
  std::string_view textView(int col) const;  // valid until the next step
  std::string_view blobView(int col) const;  // likewise, the bytes as stored
  int64_t int64(int col) const;
  double real(int col) const;
  std::optional<std::string> optText(int col) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, CachedStmt* entry) : s_(s), entry_(entry) {}
  void release();

  sqlite3_stmt* s_ = nullptr;
  CachedStmt* entry_ = nullptr;  // null: not cached, finalized on release
  std::optional<Error> bindError_;
};

class Conn {
 public:
  explicit Conn(sqlite3* db);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares (or reuses) a statement for this exact SQL text.
  Result<Stmt> prepare(std::string_view sql);
  // Runs one or more statements without results.
  Status exec(std::string_view sql);
  // Prepares, binds and runs a statement without results.
  template <typename... Args>
  Status run(std::string_view sql, const Args&... args) {
    TOVANA_ASSIGN(Stmt st, prepare(sql));
    st.bindAll(args...);
    return st.exec();
  }
  // The first column of the first row as an integer (0 when there is no row).
  template <typename... Args>
  Result<int64_t> queryInt(std::string_view sql, const Args&... args) {
    TOVANA_ASSIGN(Stmt st, prepare(sql));
    st.bindAll(args...);
    TOVANA_ASSIGN(bool row, st.step());
    return row ? st.int64(0) : int64_t{0};
  }
  int64_t changes() const;
  // Whether a transaction is open (the engine may have rolled one back by itself after a failure).
  bool inTransaction() const;
  // Whether the engine's last failure here was a full database or disk: a full disk may show only
  // as a transaction the engine rolled back, under another statement's error.
  bool lastFailureWasFull() const;
  sqlite3* raw() const { return db_; }
  // Finalizes every cached statement and closes the connection.
  int close();

  // The copies derived from this connection's data and kept beside it in memory: the turnout
  // counts (domain/turnout_counts.h), the search copy (storage/search_state.h) and the audit copy
  // (storage/audit_copy.h). One rule holds for all three:
  //  - commit: a copy stays as it is. Its writers keep it current inside the transactions that
  //    change what it copies, or it compares what the database says changed at its next use.
  //  - rollback of a whole transaction (explicit, or the engine's own after a failure): each copy
  //    is asked whether it stays (keptAfterRollback); one that cannot tell what the transaction
  //    changed goes.
  //  - rollback to a savepoint: the copies used since the savepoint began are asked the same
  //    (keptAfterSavepointRollback), since such a rollback never reaches the engine's hook.
  //  - close, lock, restore, a backup's reopen: a copy lives and dies with its connection, so a
  //    closed or replaced store never carries one over.
  // A copy that was let go is made again from the database when next needed. Only touched while
  // the connection is leased.
  struct Derived {
    virtual ~Derived() = default;
    virtual bool keptAfterRollback() { return false; }
    virtual bool keptAfterSavepointRollback() { return false; }
  };
  enum Copy : size_t { kTurnoutCounts, kSearchCopy, kAuditCopy, kCopyKinds };
  // Any use of a copy counts as touching it, for the savepoint that is open (Savepoint).
  Derived* copy(Copy k) const {
    copyTouches_[k]++;
    return copies_[k].get();
  }
  void setCopy(Copy k, std::unique_ptr<Derived> d) {
    copyTouches_[k]++;
    copies_[k] = std::move(d);
  }
  void dropCopy(Copy k) { copies_[k].reset(); }
  // What a rollback of the whole transaction lets go.
  void rolledBack();

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

 private:
  friend class Stmt;
  sqlite3* db_;
  friend class Savepoint;
  std::array<std::unique_ptr<Derived>, kCopyKinds> copies_;
  mutable std::array<uint64_t, kCopyKinds> copyTouches_{};
  // Node-based, so the entries that Stmts point to never move.
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;
};

// One write transaction: BEGIN IMMEDIATE when begun, COMMIT by commit(). Left uncommitted (a
// failure, an early return, an exception) it rolls back when it goes away; every rollback of a
// whole transaction tells the connection's copies (Conn::rolledBack).
class Transaction {
 public:
  static Result<Transaction> begin(Conn& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }
  // Rolls back when the commit fails.
  Status commit();
  // Harmless when the engine already rolled the transaction back, and twice.
  void rollback();
  Conn& conn() const { return *c_; }

 private:
  explicit Transaction(Conn* c) : c_(c) {}
  Conn* c_;  // null once committed or rolled back
};

// A savepoint inside an open transaction: release() keeps what was written since it began;
// rollback() undoes it and asks the connection's copies used since it began whether they stay
// (Conn::Derived). Going away
// neither released nor rolled back, it rolls back. Its statements are prepared once per connection.
class Savepoint {
 public:
  static Result<Savepoint> begin(Conn& c);
  Savepoint(Savepoint&& o) noexcept : c_(o.c_), touches_(o.touches_) { o.c_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() { (void)rollback(); }
  Status release();
  Status rollback();

 private:
  Savepoint(Conn* c, const std::array<uint64_t, Conn::kCopyKinds>& touches) : c_(c), touches_(touches) {}
  Conn* c_;  // null once released or rolled back
  std::array<uint64_t, Conn::kCopyKinds> touches_;
};

// Many items written in one transaction that commits them together, each item in a savepoint of
// its own when `guarded`, so that an item that fails is undone alone and the others go on. The
// import's batches and the desks' group commits write this way.
class SavepointBatch {
 public:
  static Result<SavepointBatch> begin(Conn& c, bool guarded);
  struct Outcome {
    Status own;                 // the item's own outcome
    std::optional<Error> lost;  // the transaction is gone or unusable: nothing more commits
  };
  // Runs write(). Guarded, a failure is undone alone; unguarded, what the failing item wrote stays
  // in the transaction for the caller to roll back. `lost` is the item's own error when the
  // engine rolled the transaction back with it.
  Outcome item(const std::function<Status()>& write);
  Status commit() { return tx_.commit(); }
  void rollback() { tx_.rollback(); }
  Conn& conn() const { return tx_.conn(); }

 private:
  SavepointBatch(Transaction tx, bool guarded) : tx_(std::move(tx)), guarded_(guarded) {}
  Transaction tx_;
  bool guarded_;
};

// Runs body() inside a Transaction on c; rolls back when it or the commit fails.
Status immediateTransaction(Conn& c, const std::function<Status()>& body);

}  // namespace tovana::storage
