#include "storage/sql.h"

#include "common/secure_bytes.h"
#include "common/text.h"

namespace tovana::storage {

namespace {

// Plain ASCII text needs no folding: the engine's LIKE rule already ignores ASCII case, and a
// folded pattern holds no letter that folds to ASCII. Other text is folded code point by code
// point into a reused buffer, then matched by the same LIKE rule.
void foldedLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int textLen = sqlite3_value_bytes(argv[0]);
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (text == nullptr || pattern == nullptr) return sqlite3_result_error_nomem(ctx);
  if (sqlite3_value_bytes(argv[1]) > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  }
  bool ascii = true;
  for (int i = 0; i < textLen && ascii; i++) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) return sqlite3_result_int(ctx, sqlite3_strlike(pattern, text, 0) == 0);
  thread_local std::string folded;
  folded = foldCase(std::string_view(text, static_cast<size_t>(textLen)));
  sqlite3_result_int(ctx, sqlite3_strlike(pattern, folded.c_str(), 0) == 0);
  // Register text (names, streets) must not stay behind in a buffer that lives with the thread.
  zeroBytes(folded);
}

}  // namespace

Status registerTextFunctions(sqlite3* db) {
  int rc = sqlite3_create_function_v2(db, kFoldedLikeFunction, 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, foldedLike,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db, rc);
  return {};
}

const Sentinel errDatabaseClosed{"sql: database is closed"};
const Sentinel errSqlConstraint{"constraint failed"};
const Sentinel errSqlBusy{"database is locked"};
const Sentinel errSqlFull{"database or disk is full"};
const Sentinel errSqlInterrupted{"interrupted"};
const Sentinel errSqlNotADatabase{"file is not a database"};
const Sentinel errSqlGeneric{"sql error"};

Error sqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db != nullptr && sqlite3_errcode(db) != rc && (rc & 0xff) != (sqlite3_errcode(db) & 0xff)) {
    msg = sqlite3_errstr(rc);
  }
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
  int rc = sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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
    sqlite3_rollback_hook(
        db_, [](void* self) { static_cast<Conn*>(self)->dropDerived(); }, this);
  }
}

Conn::~Conn() { close(); }

int Conn::close() {
  derived_.reset();
  if (db_ == nullptr) return SQLITE_OK;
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
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  bool cache = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  if (s == nullptr) return Error("empty SQL statement");
  if (cache) {
    auto [pos, added] = cache_.emplace(std::string(sql), CachedStmt{s, true});
    return Stmt(s, &pos->second);
  }
  return Stmt(s, nullptr);
}

Status Conn::exec(std::string_view sql) {
  if (db_ == nullptr) return errDatabaseClosed;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  return {};
}

int64_t Conn::changes() const { return sqlite3_changes64(db_); }

}  // namespace tovana::storage
