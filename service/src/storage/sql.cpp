#include "storage/sql.h"

#include "common/secure_bytes.h"
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tovana::storage {

// Our own LIKE matcher, with the engine's rule to the letter ("%" any run, "_" one character, ASCII
// letters equal in either case, other characters exactly, the text ending at a NUL, UTF-8 read as
// the engine reads it, however malformed), but with no pattern length limit and a look at the
// statement's context every so often: the engine's own matcher cannot be stopped inside one call,
// and one call over a long text with a long pattern can take a second.
namespace {

constexpr uint64_t kAnyChar = uint64_t{1} << 32;  // "_": beyond every character a text can hold
constexpr size_t kWorkBetweenChecks = size_t{1} << 16;

// One character as the engine's UTF-8 reader takes it (a lead byte takes every continuation byte
// that follows; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD).
uint32_t readChar(const unsigned char*& p) {
  static constexpr unsigned char kTrans1[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  uint32_t c = *p++;
  if (c >= 0xc0) {
    c = kTrans1[c - 0xc0];
    while ((*p & 0xc0) == 0x80) c = (c << 6) + (0x3f & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

uint32_t asciiLowered(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A pattern split at its runs of "%" into segments of characters (ASCII lowered, "_" as kAnyChar).
struct LikePattern {
  std::vector<uint64_t> chars;
  std::vector<std::pair<size_t, size_t>> segments;  // [begin, end) in chars
  bool anyRun = false;                              // the pattern has a "%"
  bool leadingRun = false, trailingRun = false;

  explicit LikePattern(const unsigned char* p) {
    size_t begin = 0;
    bool inRun = false;
    while (*p != 0) {
      const uint32_t c = readChar(p);
      if (c == '%') {
        if (!inRun) {
          if (chars.size() > begin) segments.emplace_back(begin, chars.size());
          if (chars.empty()) leadingRun = true;
        }
        anyRun = inRun = true;
        begin = chars.size();
        continue;
      }
      inRun = false;
      chars.push_back(c == '_' ? kAnyChar : asciiLowered(c));
    }
    if (chars.size() > begin) segments.emplace_back(begin, chars.size());
    trailingRun = inRun;
  }
};

enum class Like { match, noMatch, interrupted };

// The text's characters, ASCII lowered, cut at a NUL. Kept across calls; wiped after each.
struct TextChars {
  std::vector<uint32_t> chars;
  size_t n = 0;
  void read(const unsigned char* p, size_t bytes) {
    if (chars.size() < bytes) chars.resize(bytes);
    n = 0;
    while (*p != 0) chars[n++] = asciiLowered(readChar(p));
  }
  void wipe() { std::fill(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(n), 0u); }
};

class LikeMatcher {
 public:
  LikeMatcher(const LikePattern& pat, const uint32_t* text, size_t n, const Context* ctx)
      : p_(pat), t_(text), n_(n), ctx_(ctx) {}

  Like run() {
    // Every character of the pattern but "%" takes one of the text.
    if (p_.chars.size() > n_) return Like::noMatch;
    const auto& segs = p_.segments;
    if (!p_.anyRun) {
      if (segs.empty()) return n_ == 0 ? Like::match : Like::noMatch;
      return segLen(0) == n_ && at(0, 0) ? Like::match : Like::noMatch;
    }
    size_t lo = 0, hi = n_, first = 0, last = segs.size();
    if (!p_.leadingRun) {
      if (segLen(0) > n_ || !at(0, 0)) return Like::noMatch;
      lo = segLen(0);
      first = 1;
    }
    if (!p_.trailingRun) {
      const size_t k = segs.size() - 1, len = segLen(k);
      if (hi - lo < len || !at(k, n_ - len)) return Like::noMatch;
      hi = n_ - len;
      last = k;
    }
    // Each segment in between at its leftmost place after the one before: no later place can
    // leave more room for the rest.
    for (size_t k = first; k < last; k++) {
      const size_t len = segLen(k);
      const uint64_t head = p_.chars[segs[k].first];
      bool found = false;
      for (size_t pos = lo; pos + len <= hi; pos++) {
        if (head != kAnyChar && t_[pos] != head) continue;
        if (at(k, pos)) {
          lo = pos + len;
          found = true;
          break;
        }
        if (interrupted_) return Like::interrupted;
      }
      if (interrupted_) return Like::interrupted;
      if (!found) return Like::noMatch;
    }
    return Like::match;
  }

 private:
  size_t segLen(size_t k) const { return p_.segments[k].second - p_.segments[k].first; }

  bool at(size_t k, size_t pos) {
    const uint64_t* s = p_.chars.data() + p_.segments[k].first;
    const size_t len = segLen(k);
    size_t i = 0;
    while (i < len && (s[i] == kAnyChar || s[i] == t_[pos + i])) i++;
    work_ += i + 1;
    if (work_ >= kWorkBetweenChecks) {
      work_ = 0;
      if (ctx_ != nullptr && ctx_->done()) interrupted_ = true;
    }
    return i == len;
  }

  const LikePattern& p_;
  const uint32_t* t_;
  size_t n_;
  const Context* ctx_;
  size_t work_ = 0;
  bool interrupted_ = false;
};

// like(text, pattern) for the SQL functions below, the text folded or not. The compiled pattern is
// kept with the statement for as long as the argument stays the same.
void likeFunction(sqlite3_context* ctx, sqlite3_value** argv, bool fold) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
  const auto* text = sqlite3_value_text(argv[0]);
  const int textLen = sqlite3_value_bytes(argv[0]);
  const auto* patternText = sqlite3_value_text(argv[1]);
  if (text == nullptr || patternText == nullptr) return sqlite3_result_error_nomem(ctx);
  thread_local TextChars chars;
  try {
    auto* pattern = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 1));
    std::unique_ptr<LikePattern> compiled;
    if (pattern == nullptr) {
      compiled = std::make_unique<LikePattern>(patternText);
      pattern = compiled.get();
    }
    bool ascii = true;
    for (int i = 0; i < textLen && ascii; i++) ascii = text[i] < 0x80;
    if (fold && !ascii) {
      // Plain ASCII needs no folding: the match ignores ASCII case, and a folded pattern holds no
      // letter that folds to ASCII.
      std::string folded = foldCase(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(textLen)));
      chars.read(reinterpret_cast<const unsigned char*>(folded.c_str()), folded.size());
      zeroBytes(folded);
    } else {
      chars.read(text, static_cast<size_t>(textLen));
    }
    const auto* done = static_cast<const Context*>(sqlite3_user_data(ctx));
    const Like r = LikeMatcher(*pattern, chars.chars.data(), chars.n, done).run();
    // Register text (names, streets) must not stay behind in a buffer that lives with the thread.
    chars.wipe();
    if (r == Like::interrupted) {
      sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    } else {
      sqlite3_result_int(ctx, r == Like::match ? 1 : 0);
    }
    if (compiled) {
      sqlite3_set_auxdata(ctx, 1, compiled.release(), [](void* v) { delete static_cast<LikePattern*>(v); });
    }
  } catch (const std::bad_alloc&) {
    chars.wipe();
    sqlite3_result_error_nomem(ctx);
  }
}

void foldedLike(sqlite3_context* ctx, int, sqlite3_value** argv) { likeFunction(ctx, argv, true); }
void asciiLike(sqlite3_context* ctx, int, sqlite3_value** argv) { likeFunction(ctx, argv, false); }

}  // namespace

Status registerTextFunctions(sqlite3* db, const Context* interruptWhenDone) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  void* done = const_cast<Context*>(interruptWhenDone);
  int rc = sqlite3_create_function_v2(db, kFoldedLikeFunction, 2, flags, done, foldedLike, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, kAsciiLikeFunction, 2, flags, done, asciiLike, nullptr, nullptr, nullptr);
  }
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
