// Thin C++ layer over one SQLite connection: prepared statements with a per-connection cache,
// typed binding and reading, and engine failures turned into Errors with sentinels that callers
// can test (constraint, busy, interrupted, not a database, closed).
#pragma once

#include <sqlite3.h>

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

// The SQL functions folded_like(text, pattern) and ascii_like(text, pattern): 1 when the text
// matches a LIKE pattern ("%" and "_" keep their meaning, no escape character) by the engine's own
// rule, ASCII letters in either case alike; NULL when either side is NULL. folded_like first takes
// the text under simple Unicode case folding, for a pattern that the caller has folded the same
// way. Unlike the engine's LIKE they take a pattern of any length and cost a small multiple of the
// text's length (times one per 64 characters of a piece of the pattern between "%" that holds a
// "_"), and a long match stops with SQLITE_INTERRUPT once `interruptWhenDone` (when given) is done,
// as the progress handler stops a statement. Every connection has them.
inline constexpr const char* kFoldedLikeFunction = "folded_like";
inline constexpr const char* kAsciiLikeFunction = "ascii_like";
// search_text(field, ...) gives the fields as folded_like reads them (ASCII lowered), each ended
// by a NUL, in one blob; search_like(blob, pattern) is 1 when folded_like(field, pattern) is 1 for
// any of them. Together they let a voter's searched fields be folded once, when it is written.
inline constexpr const char* kSearchTextFunction = "search_text";
// Appends one field as search_text writes it into its blob (its form, then a NUL).
void appendSearchField(std::string& out, std::string_view field);
inline constexpr const char* kSearchLikeFunction = "search_like";
Status registerTextFunctions(sqlite3* db, const Context* interruptWhenDone);

// search_like's pattern compiled once, for a caller that holds the search blobs itself.
class SearchPattern {
 public:
  explicit SearchPattern(const std::string& pattern);
  ~SearchPattern();
  SearchPattern(const SearchPattern&) = delete;
  SearchPattern& operator=(const SearchPattern&) = delete;
  // search_like(blob, pattern): whether any field of a search_text blob matches; an error
  // (errSqlInterrupted) when `done` is done during a long match.
  Result<bool> matches(std::string_view blob, const Context* done);
  // The piece of an "%...%" pattern of ASCII characters without "_", ASCII lowered: such a
  // pattern matches exactly the blobs whose bytes hold it. Empty for any other pattern.
  std::string_view asciiInfix() const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> p_;
};
// The matcher's steps so far on this thread (characters compared or read), for tests of its cost.
uint64_t likeStepsForTesting();

class Conn;

// Runs body() inside BEGIN IMMEDIATE ... COMMIT on c; rolls back when it or the commit fails.
Status immediateTransaction(Conn& c, const std::function<Status()>& body);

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
  sqlite3* raw() const { return db_; }
  // Finalizes every cached statement and closes the connection.
  int close();

  // In-memory state derived from this connection's data (counts the domain keeps current inside
  // its own write transactions). It lives and dies with the connection, so a closed, locked or
  // replaced store never carries it over, and it is dropped on every rollback of a transaction;
  // a caller rolling back to a savepoint drops it itself. Only touched while the connection is
  // leased.
  struct Derived {
    virtual ~Derived() = default;
    // Told of every rollback of a whole transaction (the search copy decides for itself).
    virtual void rolledBack() {}
  };
  Derived* derived() const { return derived_.get(); }
  void setDerived(std::unique_ptr<Derived> d) { derived_ = std::move(d); }
  void dropDerived() { derived_.reset(); }
  // What a rollback of the whole transaction lets go.
  void rolledBack() {
    derived_.reset();
    if (searchCopy_) searchCopy_->rolledBack();
  }
  // The search state's in-memory copy (storage/search_state.h). Told of a rollback, which matters to
  // it only when it was read inside that transaction: otherwise it re-reads whatever its writers touched from the committed state itself.
  Derived* searchCopy() const { return searchCopy_.get(); }
  void setSearchCopy(std::unique_ptr<Derived> d) { searchCopy_ = std::move(d); }
  // The audit listing's copy (storage/audit_copy.h), which checks for itself what changed.
  Derived* auditCopy() const { return auditCopy_.get(); }
  void setAuditCopy(std::unique_ptr<Derived> d) { auditCopy_ = std::move(d); }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

 private:
  friend class Stmt;
  sqlite3* db_;
  std::unique_ptr<Derived> derived_;
  std::unique_ptr<Derived> searchCopy_;
  std::unique_ptr<Derived> auditCopy_;
  // Node-based, so the entries that Stmts point to never move.
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;
};

}  // namespace tovana::storage
