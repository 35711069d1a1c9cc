/*
 * Wraps one SQLite connection: Conn::prepare lends Stmt objects from a cache keyed by the exact
 * SQL text, and releasing a Stmt either resets and frees its cache entry or finalizes an uncached
 * one. Transaction, Savepoint and SavepointBatch layer BEGIN IMMEDIATE, COMMIT and the "item"
 * savepoint on Conn::exec and cached statements. Together with the rollback hook installed by
 * Conn's constructor, they decide when the derived copies in copies_ are dropped. sqliteError
 * turns every engine code into an Error carrying one of the sentinels.
 */
#include "storage/sql.h"

#include "common/os.h"
#include "common/secure_bytes.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tovana::storage {

const Sentinel errDatabaseClosed{"sql: database is closed"};
const Sentinel errSqlConstraint{"constraint failed"};
const Sentinel errSqlBusy{"database is locked"};
const Sentinel errSqlFull{"database or disk is full"};
const Sentinel errSqlInterrupted{"interrupted"};
const Sentinel errSqlNotADatabase{"file is not a database"};
const Sentinel errSqlGeneric{"sql error"};

Error sqliteError(sqlite3* db, int rc) {
  // The connection's message is used only when its last error matches rc in the primary code;
  // otherwise it describes another failure, and the generic text for rc is used.
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db != nullptr && sqlite3_errcode(db) != rc && (rc & 0xff) != (sqlite3_errcode(db) & 0xff)) {
    msg = sqlite3_errstr(rc);
  }
  // Only the primary code is tested, so an extended code such as 2067 (2067 & 0xff = 19,
  // SQLITE_CONSTRAINT) maps to errSqlConstraint, and LOCKED is reported as busy.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: return Error::withSentinel(errSqlConstraint, msg);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::withSentinel(errSqlBusy, msg);
    case SQLITE_FULL: return Error::withSentinel(errSqlFull, msg);
    case SQLITE_INTERRUPT: return Error::withSentinel(errSqlInterrupted, msg);
    case SQLITE_NOTADB: return Error::withSentinel(errSqlNotADatabase, msg);
    default: return Error::withSentinel(errSqlGeneric, msg);
  }
}

// The source is nulled so that only one object releases the statement.
Stmt::Stmt(Stmt&& o) noexcept : s_(o.s_), entry_(o.entry_), bindError_(std::move(o.bindError_)) {
  o.s_ = nullptr;
  o.entry_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    entry_ = o.entry_;
    bindError_ = std::move(o.bindError_);
    o.s_ = nullptr;
    o.entry_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// A cached statement is reset and its bindings cleared so the next borrower starts clean; an
// uncached one is finalized.
void Stmt::release() {
  if (s_ == nullptr) return;
  if (entry_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    entry_->inUse = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  entry_ = nullptr;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first bind failure is kept; step() then returns it without running the statement.
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(sqlite3_db_handle(s_), rc);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(sqlite3_db_handle(s_), rc);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(s_, i, v);
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(sqlite3_db_handle(s_), rc);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(sqlite3_db_handle(s_), rc);
  return *this;
}
Stmt& Stmt::bindBlob(int i, const void* data, size_t n) {
  int rc = sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(sqlite3_db_handle(s_), rc);
  return *this;
}

Result<bool> Stmt::step() {
  if (bindError_) return *bindError_;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqliteError(sqlite3_db_handle(s_), rc);
  // After a failure the statement is reset so it can run again.
  sqlite3_reset(s_);
  return e;
}

Status Stmt::exec() {
  for (;;) {
    TOVANA_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

int Stmt::columnCount() const { return sqlite3_column_count(s_); }
bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::string_view Stmt::textView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // A NULL column gives an empty view, the same as empty text; isNull tells the two apart.
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
std::string_view Stmt::blobView(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
std::string Stmt::text(int col) const { return std::string(textView(col)); }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(s_, col); }
std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

Conn::Conn(sqlite3* db) : db_(db) {
  // Any rollback, explicit or the engine's own after a failure, leaves derived state behind the data.
  if (db_ != nullptr) {
    // The hook gets this object's address as its context, and it fires on every whole-transaction
    // rollback, including ones the engine does by itself.
    sqlite3_rollback_hook(
        db_, [](void* self) { static_cast<Conn*>(self)->rolledBack(); }, this);
  }
}

Conn::~Conn() { close(); }

void Conn::rolledBack() {
  for (auto& copy : copies_) {
    if (copy && !copy->keptAfterRollback()) copy.reset();
  }
}

int Conn::close() {
  // Copies are dropped even when the connection is already closed.
  for (auto& copy : copies_) copy.reset();
  if (db_ == nullptr) return SQLITE_OK;
  // Cached statements are finalized first, because sqlite3_close fails while any statement is
  // still open.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Statements still open elsewhere: let the engine close when they are finalized.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return rc;
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  if (db_ == nullptr) return errDatabaseClosed;
  // TextHash and std::equal_to<> allow lookup by string_view without building a string.
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  // When the cached entry is busy (the same SQL in nested use), a second statement is prepared
  // without PERSISTENT and is finalized on release.
  bool cache = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  // Text with only whitespace or comments prepares to no statement.
  if (s == nullptr) return Error("empty SQL statement");
  if (cache) {
    auto [pos, added] = cache_.emplace(std::string(sql), CachedStmt{s, true});
    return Stmt(s, &pos->second);
  }
  return Stmt(s, nullptr);
}

Status Conn::exec(std::string_view sql) {
  if (db_ == nullptr) return errDatabaseClosed;
  // The copy supplies the terminating NUL that sqlite3_exec needs.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  return {};
}

Status immediateTransaction(Conn& c, const std::function<Status()>& body) {
  TOVANA_ASSIGN(Transaction tx, Transaction::begin(c));
  // When body fails, tx's destructor rolls back.
  TOVANA_TRY(body());
  return tx.commit();
}

Result<Transaction> Transaction::begin(Conn& c) {
  TOVANA_TRY(c.exec("BEGIN IMMEDIATE"));
  return Transaction(&c);
}

Status Transaction::commit() {
  if (auto cm = c_->exec("COMMIT"); !cm.ok()) {
    rollback();
    return cm;
  }
  // Nulling c_ keeps the destructor from rolling back a committed transaction.
  c_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (c_ == nullptr) return;
  // After the engine has rolled back by itself no transaction is open, so no ROLLBACK is sent.
  if (c_->inTransaction()) (void)c_->exec("ROLLBACK");
  c_ = nullptr;
}

namespace {
// Savepoint statements run once per item: prepared once per connection, not parsed every time.
Status runCached(Conn& c, std::string_view sql) {
  TOVANA_ASSIGN(Stmt st, c.prepare(sql));
  return st.exec();
}
}  // namespace

Result<Savepoint> Savepoint::begin(Conn& c) {
  TOVANA_TRY(runCached(c, "SAVEPOINT item"));
  // The touch counters are copied at begin, so rollback can find the copies used since.
  return Savepoint(&c, c.copyTouches_);
}

Status Savepoint::release() {
  Conn* c = std::exchange(c_, nullptr);
  return runCached(*c, "RELEASE item");
}

Status Savepoint::rollback() {
  Conn* c = std::exchange(c_, nullptr);
  // When the engine has already rolled back the whole transaction, the savepoint is gone and the
  // hook has dealt with the copies.
  if (c == nullptr || !c->inTransaction()) return {};
  for (size_t k = 0; k < Conn::kCopyKinds; k++) {
    auto& copy = c->copies_[k];
    // For example, counters of [3,0,5] at begin and [4,0,5] now mean that only the turnout counts
    // are asked whether they stay.
    if (c->copyTouches_[k] != touches_[k] && copy && !copy->keptAfterSavepointRollback()) copy.reset();
  }
  // ROLLBACK TO leaves the savepoint open, so RELEASE is still needed to remove it.
  TOVANA_TRY(runCached(*c, "ROLLBACK TO item"));
  return runCached(*c, "RELEASE item");
}

Result<SavepointBatch> SavepointBatch::begin(Conn& c, bool guarded) {
  TOVANA_ASSIGN(Transaction tx, Transaction::begin(c));
  return SavepointBatch(std::move(tx), guarded);
}

SavepointBatch::Outcome SavepointBatch::item(const std::function<Status()>& write) {
  Conn& c = conn();
  Outcome out;
  std::optional<Savepoint> sp;
  if (guarded_) {
    auto begun = Savepoint::begin(c);
    if (!begun.ok()) {
      out.lost = begun.error();
      return out;
    }
    sp.emplace(std::move(*begun));
  }
  out.own = write();
  // A write can make the engine drop the whole transaction, which shows only as autocommit being
  // back on.
  if (!c.inTransaction()) {
    // The engine rolled the whole transaction back.
    out.lost = out.own.ok() ? Error("the write transaction was rolled back") : out.own.error();
    return out;
  }
  if (!sp) return out;
  // A failed release or rollback of the savepoint leaves the transaction unusable, so it is
  // reported as lost.
  Status s = out.own.ok() ? sp->release() : sp->rollback();
  if (!s.ok()) out.lost = s.error();
  return out;
}

Error fullDiskError() { return sqliteError(nullptr, SQLITE_FULL); }

// Autocommit being off means that a transaction is open.
bool Conn::inTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Conn::lastFailureWasFull() const {
  return db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL;
}

void Stmt::reset() { sqlite3_reset(s_); }

int64_t Conn::changes() const { return sqlite3_changes64(db_); }

}  // namespace tovana::storage
