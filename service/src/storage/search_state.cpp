#include "storage/search_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/secure_bytes.h"
#include "storage/catch_up.h"
#include "storage/give_way.h"
#include "storage/like.h"
#include "storage/mutex.h"
#include "storage/store.h"

namespace tovana::storage {

namespace {

// What the copy reads of a voter (its searched fields folded as search_text folds them).
constexpr const char* kRowColumns =
    "id, last_name, first_name, regnum_normalized, middle_name, profile_id, pa, zone, gender, "
    "vote_preference, active, birth_date, regnum, other_name, street";

// The queue lives in the connection's temporary database (in memory): it is written, and rolled
// back, with the transaction that wrote the voters, and never needs room in the workspace. So does
// the log of the marks written while a copy is kept, which a search that reads the marks in steps
// looks back on.
constexpr const char* kPrepare = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS voter_copy_queue (
  id TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS voter_copy_inserted AFTER INSERT ON main.voters WHEN search_copy_kept() BEGIN
  INSERT OR IGNORE INTO voter_copy_queue(id) VALUES(new.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS voter_copy_updated AFTER UPDATE ON main.voters WHEN search_copy_kept() BEGIN
  INSERT OR IGNORE INTO voter_copy_queue(id) VALUES(old.id);
  INSERT OR IGNORE INTO voter_copy_queue(id) VALUES(new.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS voter_copy_deleted AFTER DELETE ON main.voters WHEN search_copy_kept() BEGIN
  INSERT OR IGNORE INTO voter_copy_queue(id) VALUES(old.id);
END;
CREATE TEMP TABLE IF NOT EXISTS voter_mark_log (
  seq INTEGER PRIMARY KEY,
  election_id TEXT NOT NULL,
  voter_id TEXT NOT NULL
);
CREATE TEMP TRIGGER IF NOT EXISTS voter_mark_added AFTER INSERT ON main.election_voter_status WHEN search_copy_kept() BEGIN
  INSERT INTO voter_mark_log(election_id, voter_id) VALUES(new.election_id, new.voter_id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS voter_mark_changed AFTER UPDATE ON main.election_voter_status WHEN search_copy_kept() BEGIN
  INSERT INTO voter_mark_log(election_id, voter_id) VALUES(old.election_id, old.voter_id);
  INSERT INTO voter_mark_log(election_id, voter_id) VALUES(new.election_id, new.voter_id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS voter_mark_removed AFTER DELETE ON main.election_voter_status WHEN search_copy_kept() BEGIN
  INSERT INTO voter_mark_log(election_id, voter_id) VALUES(old.election_id, old.voter_id);
END;
)SQL";

// Earlier builds kept the state in the workspace, with triggers that made every voter write pay
// for it and every read and open write it. The triggers go first, on their own: that takes a page
// or two, so even a workspace without room for the rest stops paying for the state.
constexpr const char* kDropStoredTriggers = R"SQL(
DROP TRIGGER IF EXISTS main.voter_search_inserted;
DROP TRIGGER IF EXISTS main.voter_search_updated;
DROP TRIGGER IF EXISTS main.voter_search_deleted;
)SQL";
constexpr const char* kDropStored = R"SQL(
DROP TABLE IF EXISTS main.voter_search;
DROP TABLE IF EXISTS main.voter_search_queue;
DROP TABLE IF EXISTS main.voter_search_state;
)SQL";

// Rowids a step of a whole read takes, and stale voters a step reads again (give_way.h).
constexpr int64_t kLoadSpan = kSearchLoadRowids;
constexpr size_t kFreshStep = kSearchFreshVoters;
constexpr auto kFreshHold = kSearchFreshHold;
constexpr int64_t kMarkLogKept = 4096;

void copyKeptFunction(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* c = static_cast<const Conn*>(sqlite3_user_data(ctx));
  sqlite3_result_int(ctx, c->copy(Conn::kSearchCopy) != nullptr ? 1 : 0);
}

SearchCopy* keptCopy(const Conn& c) { return dynamic_cast<SearchCopy*>(c.copy(Conn::kSearchCopy)); }

// Rows of a chunk made anew from a whole read, and the most a chunk holds before it is split.
constexpr size_t kChunkRows = 2048;
constexpr size_t kChunkMost = 2 * kChunkRows;

std::atomic<uint64_t> nextCopyID{1};
std::atomic<void (*)()> loadStepHook{nullptr};

bool isAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }

// What a chunk is made of: each row's fields and where its two texts are now.
struct RowSource {
  const SearchRow* row;
  std::string_view text, search;
};

std::shared_ptr<const SearchChunk> makeChunk(const std::vector<RowSource>& from, size_t begin, size_t end) {
  auto chunk = std::make_shared<SearchChunk>();
  size_t text = 0, search = 0;
  for (size_t i = begin; i < end; i++) {
    text += from[i].text.size();
    search += from[i].search.size();
  }
  chunk->text.reserve(text);
  chunk->search.reserve(search);
  chunk->rows.reserve(end - begin);
  for (size_t i = begin; i < end; i++) {
    chunk->text.append(from[i].text);
    chunk->search.append(from[i].search);
  }
  size_t t = 0, q = 0;
  for (size_t i = begin; i < end; i++) {
    SearchRow& r = chunk->rows.emplace_back(*from[i].row);
    r.text = chunk->text.data() + t;
    r.searchText = chunk->search.data() + q;
    t += from[i].text.size();
    q += from[i].search.size();
  }
  return chunk;
}

// Chunks of about kChunkRows rows (none of more than kChunkMost) from `from`, in its order.
void appendChunks(std::vector<std::shared_ptr<const SearchChunk>>& out, const std::vector<RowSource>& from) {
  if (from.empty()) return;
  const size_t parts = from.size() <= kChunkMost ? 1 : (from.size() + kChunkRows - 1) / kChunkRows;
  for (size_t k = 0; k < parts; k++) {
    out.push_back(makeChunk(from, from.size() * k / parts, from.size() * (k + 1) / parts));
  }
}

// An id's bytes after the first (which its part shares), up to eight, as a number in their
// order; ids that agree in them are compared in full.
uint64_t keyOf(std::string_view id) {
  uint64_t k = 0;
  for (size_t i = 1; i < 9; i++) k = k << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0);
  return k;
}

RowSource sourceOf(const SearchRow& r) {
  return {&r, std::string_view(r.text, r.textEnd), r.search()};
}

RowSource sourceOf(const LooseSearchRow& r) { return {&r.row, r.text, r.search}; }

}  // namespace

SearchChunk::~SearchChunk() {
  zeroBytes(text);
  zeroBytes(search);
}

SearchValues::~SearchValues() {
  for (std::string& v : all) zeroBytes(v);
}

SearchCopy::LoadPart::~LoadPart() {
  zeroBytes(text);
  zeroBytes(search);
}

LooseSearchRow::~LooseSearchRow() {
  zeroBytes(text);
  zeroBytes(search);
}

// The texts of a statement's row over kRowColumns that a whole read files, in this order (the
// birth date and the active flag are read beside them).
constexpr int kTextColumns[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
constexpr size_t kTexts = std::size(kTextColumns);
enum TextAt : size_t { kID, kLast, kFirst, kRegnumNormalized, kMiddle, kProfile, kRegnum = 10, kOther, kStreet };
// The searched fields, in the order of their blob: the number first.
constexpr size_t kSearched[] = {kRegnum, kFirst, kMiddle, kLast, kOther, kStreet};
// Rows of a batch a whole read hands to its helper when it reads all at once.
constexpr size_t kBatchRows = 2048;

// One job at a time on a thread of its own; a job handed over waits for the one before it.
class SearchCopy::Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // Lets a job under way finish, and drops one not begun.
  ~Helper() {
    {
      MutexLock l(mu_);
      stopping_ = true;
      cv_.notifyAll();
    }
    thread_.join();
  }
  // False, and the job not taken, when a job before it failed.
  bool hand(std::function<void()> job) EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (job_ || busy_) cv_.wait(mu_);
    if (failed_) return false;
    job_ = std::move(job);
    cv_.notifyAll();
    return true;
  }
  // Whether the jobs handed over are done, waiting for them at most `d`.
  bool doneWithin(std::chrono::milliseconds d) EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + d;
    while ((job_ || busy_) && std::chrono::steady_clock::now() < until) cv_.waitFor(mu_, until - std::chrono::steady_clock::now());
    return !job_ && !busy_;
  }
  // Waits for the jobs handed over; false when one failed.
  bool settle() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (job_ || busy_) cv_.wait(mu_);
    return !failed_;
  }

 private:
  void run() EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (;;) {
      while (!job_ && !stopping_) cv_.wait(mu_);
      if (stopping_) return;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      busy_ = true;
      l.unlock();
      bool ok = true;
      try {
        job();
      } catch (...) {  // out of memory: the read fails, and the copy is read again at its next use
        ok = false;
      }
      l.lock();
      busy_ = false;
      failed_ = failed_ || !ok;
      cv_.notifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::function<void()> job_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// Rows as the engine gave them (their texts back to back), for the helper to fold and file.
struct SearchCopy::RawRows {
  struct Rest {
    uint8_t birthMonth, birthDay;
    bool active;
  };
  std::string bytes;
  std::vector<uint32_t> ends;  // kTexts per row
  std::vector<Rest> rest;
  size_t size() const { return rest.size(); }
  void clear() {
    zeroBytes(bytes);
    bytes.clear();
    ends.clear();
    rest.clear();
  }
  ~RawRows() { zeroBytes(bytes); }
};

struct SearchCopy::SideRead {
  std::unique_ptr<Conn> conn;
  int64_t from = 0, to = 0;  // its rowids
  std::unique_ptr<RawRows> raw[2];
  std::atomic<bool> stop{false};
  Status status;                   // the thread's outcome, read once it is done
  std::unique_ptr<Helper> thread;  // reads on `conn`
  ~SideRead() {
    stop = true;
    thread.reset();
  }
};

SearchCopy::SearchCopy() : id_(nextCopyID++) {}

SearchSnapshot SearchCopy::snapshot() const {
  if (!valuesView_) {
    auto v = std::make_shared<SearchValues>();
    v->all = values_.all();
    valuesView_ = std::move(v);
  }
  return {chunks_, valuesView_, id_, version_};
}

bool SearchCopy::regnumAnswers(std::string_view folded) const {
  if (otherDigits_ != 0 || oddRegnums_ != 0 || regnumLengths_.empty()) return false;
  if (folded.size() < regnumLengths_.rbegin()->first) return false;
  bool digit = false;
  for (char ch : folded) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= ' ' || u >= 0x7f || ch == '%' || ch == '_') return false;
    digit = digit || isAsciiDigit(ch);
  }
  return digit;
}

const SearchRow* findSearchRow(const SearchSnapshot& s, std::string_view id) {
  auto chunk = std::lower_bound(s.chunks.begin(), s.chunks.end(), id,
                                [](const auto& c, std::string_view v) { return c->rows.back().id() < v; });
  if (chunk == s.chunks.end()) return nullptr;
  const auto& rows = (*chunk)->rows;
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const SearchRow& r, std::string_view v) { return r.id() < v; });
  return it != rows.end() && it->id() == id ? &*it : nullptr;
}

struct SearchCopy::Access {
  // What a row holds, from a statement over kRowColumns or from a batch of raw rows.
  struct Fields {
    std::string_view text[kTexts];
    uint8_t birthMonth = 0, birthDay = 0;
    bool active = false;
  };

  static Result<Fields> fieldsOf(Conn& c, const Stmt& st) {
    Fields f;
    for (size_t k = 0; k < kTexts; k++) f.text[k] = st.textView(kTextColumns[k]);
    TOVANA_ASSIGN(auto date, birthMonthDay(c, st, 11));
    const auto [month, day] = date;
    f.birthMonth = month >= 1 && month <= 12 ? static_cast<uint8_t>(month) : 0;
    f.birthDay = day >= 1 && day <= 31 ? static_cast<uint8_t>(day) : 0;
    f.active = st.int64(10) == 1;
    return f;
  }

  // A row's texts appended to `text` and `search` (its offsets counted from where it begins
  // there); its values are held in `values`' numbering. Touches nothing of the connection.
  static void fileRow(TextValues& values, const Fields& f, SearchRow& r, std::string& text, std::string& search,
                      uint32_t* lastValues = nullptr) {
    // The searched fields folded as search_text does, straight into the block.
    const size_t blobAt = search.size();
    for (size_t k : kSearched) appendSearchField(search, f.text[k]);
    const std::string_view blob = std::string_view(search).substr(blobAt);
    const size_t begin = text.size();
    auto put = [&](std::string_view v) {
      text.append(v);
      text.push_back('\0');
    };
    auto at = [&] { return static_cast<uint32_t>(text.size() - begin); };
    put(f.text[kID]);
    r.lastAt = at();
    put(f.text[kLast]);
    r.firstAt = at();
    put(f.text[kFirst]);
    r.regnumAt = at();
    put(f.text[kRegnumNormalized]);
    r.textEnd = at();
    r.searchSize = static_cast<uint32_t>(blob.size());
    // The blob's first field is the number's searched form, the others follow it.
    const size_t regnumEnd = std::min(blob.find('\0'), blob.size());
    r.regnumSearchSize = static_cast<uint32_t>(regnumEnd);
    const std::string_view storedRegnum = f.text[kRegnum];
    r.oddRegnum = storedRegnum.size() != regnumEnd;
    for (char ch : storedRegnum) {
      const auto u = static_cast<unsigned char>(ch);
      r.oddRegnum = r.oddRegnum || u <= ' ' || u >= 0x7f;
    }
    r.otherDigits = std::any_of(blob.begin() + static_cast<std::ptrdiff_t>(regnumEnd), blob.end(), isAsciiDigit);
    r.birthMonth = f.birthMonth;
    r.birthDay = f.birthDay;
    uint32_t SearchRow::*const columns[] = {&SearchRow::profile, &SearchRow::pa, &SearchRow::zone, &SearchRow::gender,
                                            &SearchRow::votePreference};
    for (size_t k = 0; k < 5; k++) {
      const std::string_view v = f.text[kProfile + k];
      if (lastValues != nullptr && values.holdAgain(lastValues[k], v)) {
        r.*columns[k] = lastValues[k];
        continue;
      }
      r.*columns[k] = values.intern(v);
      if (lastValues != nullptr) lastValues[k] = r.*columns[k];
    }
    r.active = f.active;
  }

  static Status readRowInto(Conn& c, const Stmt& st, TextValues& values, SearchRow& r, std::string& text,
                            std::string& search) {
    TOVANA_ASSIGN(Fields f, fieldsOf(c, st));
    fileRow(values, f, r, text, search);
    return {};
  }

  static Result<LooseSearchRow> readRow(Conn& c, const Stmt& st, TextValues& values) {
    LooseSearchRow out;
    TOVANA_TRY(readRowInto(c, st, values, out.row, out.text, out.search));
    return out;
  }

  // CAST(strftime('%m' / '%d', birth_date) AS INTEGER), 0 where NULL: read from the text itself
  // for a plain YYYY-MM-DD of a day that its month has, else by the engine (which also takes other
  // forms of a date, and carries a day past the month's end over into the next month).
  static Result<std::pair<int64_t, int64_t>> birthMonthDay(Conn& c, const Stmt& st, int col) {
    if (st.isNull(col)) return std::pair<int64_t, int64_t>{0, 0};
    if (sqlite3_column_type(st.raw(), col) == SQLITE_TEXT) {
      const std::string_view d = st.textView(col);
      auto digits = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; i++) {
          if (!isAsciiDigit(d[i])) return -1;
          v = v * 10 + (d[i] - '0');
        }
        return v;
      };
      if (d.size() == 10 && d[4] == '-' && d[7] == '-') {
        const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
        if (year >= 0 && month >= 1 && month <= 12 && day >= 1) {
          static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
          const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
          if (day <= kDays[month - 1] && (month != 2 || day <= 28 || leap)) return std::pair<int64_t, int64_t>{month, day};
        }
      }
    }
    TOVANA_ASSIGN(Stmt q, c.prepare("SELECT COALESCE(CAST(strftime('%m', ?1) AS INTEGER), 0), "
                                    "COALESCE(CAST(strftime('%d', ?1) AS INTEGER), 0)"));
    if (int rc = sqlite3_bind_value(q.raw(), 1, sqlite3_column_value(st.raw(), col)); rc != SQLITE_OK) {
      return sqliteError(c.raw(), rc);
    }
    TOVANA_ASSIGN(bool row, q.step());
    if (!row) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair<int64_t, int64_t>{q.int64(0), q.int64(1)};
  }

  // A row comes into the copy, or goes from it (its values lose a holder; its texts are wiped
  // with its chunk or its loose row).
  static void admit(SearchCopy& copy, const SearchRow& r) {
    copy.otherDigits_ += r.otherDigits;
    copy.oddRegnums_ += r.oddRegnum;
    copy.regnumLengths_[r.regnumSearchSize]++;
    copy.rowCount_++;
  }
  static void drop(SearchCopy& copy, const SearchRow& r) {
    for (uint32_t v : {r.profile, r.pa, r.zone, r.gender, r.votePreference}) copy.values_.release(v);
    copy.otherDigits_ -= r.otherDigits;
    copy.oddRegnums_ -= r.oddRegnum;
    auto len = copy.regnumLengths_.find(r.regnumSearchSize);
    if (len != copy.regnumLengths_.end() && --len->second == 0) copy.regnumLengths_.erase(len);
    copy.rowCount_--;
  }
  // A loose row read but never put in: only its values are held.
  static void forget(SearchCopy& copy, const LooseSearchRow& r) {
    for (uint32_t v : {r.row.profile, r.row.pa, r.row.zone, r.row.gender, r.row.votePreference}) {
      copy.values_.release(v);
    }
  }

  static void changed(SearchCopy& copy) {
    copy.version_++;
    copy.valuesView_.reset();
  }

  static void dropAll(SearchCopy& copy) {
    (void)endSide(copy);  // before the helper it hands its batches to
    (void)endHelper(copy);
    copy.chunks_.clear();
    copy.loadedChunks_.clear();
    copy.loading_.clear();
    copy.fresh_.clear();
    copy.stale_.clear();
    copy.values_ = TextValues();
    copy.otherDigits_ = copy.oddRegnums_ = copy.rowCount_ = 0;
    copy.regnumLengths_.clear();
    changed(copy);
  }

  // Takes the ids the connection's writers queued: each is stale again, whatever was read of it.
  static Status drain(Conn& c, SearchCopy& copy) {
    TOVANA_ASSIGN(int64_t queued, c.queryInt("SELECT EXISTS(SELECT 1 FROM temp.voter_copy_queue)"));
    if (queued == 0) return {};
    changed(copy);
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM temp.voter_copy_queue"));
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string_view id = st.textView(0);
        if (auto it = copy.fresh_.find(id); it != copy.fresh_.end()) {
          if (it->second) forget(copy, *it->second);
          copy.fresh_.erase(it);
        }
        copy.stale_.emplace_back(id);
      }
    }
    TOVANA_TRY(c.exec("DELETE FROM temp.voter_copy_queue"));
    if (copy.stale_.size() > 2 * (copy.fresh_.size() + 4096)) {
      std::sort(copy.stale_.begin(), copy.stale_.end());
      copy.stale_.erase(std::unique(copy.stale_.begin(), copy.stale_.end()), copy.stale_.end());
    }
    return {};
  }

  // A row of a statement over kRowColumns taken as the engine gives it, for the helper.
  static Status capture(Conn& c, const Stmt& st, RawRows& raw) {
    TOVANA_ASSIGN(Fields f, fieldsOf(c, st));
    for (std::string_view v : f.text) {
      raw.bytes.append(v);
      raw.ends.push_back(static_cast<uint32_t>(raw.bytes.size()));
    }
    raw.rest.push_back({f.birthMonth, f.birthDay, f.active});
    return {};
  }

  static const std::string& rangeSQL() {
    static const std::string sql = fmt::format("SELECT {} FROM main.voters WHERE rowid BETWEEN ? AND ?", kRowColumns);
    return sql;
  }

  // A whole read in steps of a large register: its later half is read on a connection of its own
  // by a thread of its own, beside the store's connection (what it reads was committed before
  // it began, and every write since the read began is queued, as for the rest).
  static Status startSide(Store& store, SearchCopy& copy) {
    const int64_t span = copy.loadEnd_ - copy.loadNext_ + 1;
    if (span < 8 * kLoadSpan) return {};
    // Without a connection to spare (no file left to open, say) the store's connection reads it all.
    auto conn = store.openReadConnection();
    if (!conn.ok()) return {};
    auto side = std::make_unique<SideRead>();
    side->conn = std::move(*conn);
    side->from = copy.loadNext_ + span / 2;
    side->to = copy.loadEnd_;
    for (auto& raw : side->raw) raw = std::make_unique<RawRows>();
    if (!copy.helper_) copy.helper_ = std::make_unique<Helper>();
    side->thread = std::make_unique<Helper>();
    SideRead& s = *side;
    s.thread->hand([&copy, &s] { s.status = readSide(copy, s); });
    copy.side_ = std::move(side);
    copy.loadEnd_ = s.from - 1;
    return {};
  }

  static Status readSide(SearchCopy& copy, SideRead& side) {
    Conn& c = *side.conn;
    TOVANA_ASSIGN(Stmt st, c.prepare(rangeSQL()));
    st.bindAll(side.from, side.to);
    for (size_t next = 0;;) {
      if (side.stop) return Error("the read was let go");
      TOVANA_ASSIGN(bool row, st.step());
      RawRows& raw = *side.raw[next];
      if (row) TOVANA_TRY(capture(c, st, raw));
      if (raw.size() == kBatchRows || (!row && raw.size() > 0)) {
        if (!copy.helper_->hand([&copy, &raw] { fileBatch(copy, raw); })) return Error("out of memory");
        next ^= 1;
      }
      if (!row) return {};
    }
  }

  // Once the store's connection read its part: the side read's outcome when it is done (waiting
  // a moment for it in steps, else as long as it takes), or false while it is not.
  static Result<bool> sideDone(SearchCopy& copy, bool all) {
    if (!copy.side_) return true;
    if (!all && !copy.side_->thread->doneWithin(std::chrono::milliseconds(5))) return false;
    TOVANA_TRY(endSide(copy));
    return true;
  }

  // Stops the side read (when still under way) and lets it go once the helper filed what it was
  // handed of it.
  static Status endSide(SearchCopy& copy) {
    if (!copy.side_) return {};
    copy.side_->stop = true;
    const bool ok = copy.side_->thread->settle() && (!copy.helper_ || copy.helper_->settle());
    Status s = ok ? std::move(copy.side_->status) : Status(Error("out of memory"));
    copy.side_.reset();
    return s;
  }

  // The batch the connection's thread fills now.
  static RawRows& rawBatch(SearchCopy& copy) {
    auto& raw = copy.raw_[copy.rawNext_];
    if (!raw) raw = std::make_unique<RawRows>();
    return *raw;
  }

  // The rows of the batch filled so far go to the helper, filed into the parts of the read in
  // the order they were read; the other batch (which the helper is done with) is filled next.
  // Only the helper touches the parts and the values while it works.
  static Status handBatch(SearchCopy& copy) {
    RawRows& raw = rawBatch(copy);
    if (raw.size() == 0) return {};
    if (!copy.helper_) copy.helper_ = std::make_unique<Helper>();
    if (!copy.helper_->hand([&copy, &raw] { fileBatch(copy, raw); })) return Error("out of memory");
    copy.rawNext_ ^= 1;
    return {};
  }

  static void fileBatch(SearchCopy& copy, RawRows& raw) {
    Fields f;
    for (size_t i = 0, at = 0; i < raw.size(); i++) {
      for (size_t k = 0; k < kTexts; k++) {
        const size_t end = raw.ends[i * kTexts + k];
        f.text[k] = std::string_view(raw.bytes).substr(at, end - at);
        at = end;
      }
      f.birthMonth = raw.rest[i].birthMonth;
      f.birthDay = raw.rest[i].birthDay;
      f.active = raw.rest[i].active;
      const std::string_view id = f.text[kID];
      LoadPart& part = copy.loading_[static_cast<unsigned char>(id.empty() ? 0 : id[0])];
      LoadPart::Row& r = part.rows.emplace_back();
      r.textAt = part.text.size();
      r.searchAt = part.search.size();
      r.key = keyOf(id);
      fileRow(copy.values_, f, r.row, part.text, part.search, copy.loadValues_);
    }
    raw.clear();
  }

  // Waits for what the helper was handed, and lets the batches go.
  static Status settleHelper(SearchCopy& copy) {
    const bool ok = !copy.helper_ || copy.helper_->settle();
    for (auto& raw : copy.raw_) raw.reset();
    copy.rawNext_ = 0;
    if (!ok) return Error("out of memory");
    return {};
  }

  // ... and the helper too, once the read is done or dropped.
  static Status endHelper(SearchCopy& copy) {
    Status s = settleHelper(copy);
    copy.helper_.reset();
    return s;
  }

  // A part's rows in id order, made into chunks (their texts copied into the chunks' blocks in
  // that order). Touches nothing but the part.
  static std::vector<std::shared_ptr<const SearchChunk>> partChunks(const LoadPart& part) {
    // Put in order by their keys and places, not moved themselves.
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(part.rows.size());
    for (size_t i = 0; i < part.rows.size(); i++) order.emplace_back(part.rows[i].key, static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first < y.first;
      return part.id(part.rows[x.second]) < part.id(part.rows[y.second]);
    });
    std::vector<RowSource> from;
    from.reserve(part.rows.size());
    for (const auto& [key, i] : order) {
      const LoadPart::Row& r = part.rows[i];
      from.push_back({&r.row, std::string_view(part.text).substr(r.textAt, r.row.textEnd),
                      std::string_view(part.search).substr(r.searchAt, r.row.searchSize)});
    }
    std::vector<std::shared_ptr<const SearchChunk>> out;
    appendChunks(out, from);
    return out;
  }

  // Starts a whole read: what the copy held goes, and every write from now on is queued.
  static Status beginLoad(Conn& c, SearchCopy& copy) {
    dropAll(copy);
    TOVANA_TRY(c.exec("DELETE FROM temp.voter_copy_queue"));
    // Each bound on its own: the engine finds the two together only by reading the whole table.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT (SELECT min(rowid) FROM main.voters), (SELECT max(rowid) FROM main.voters)"));
    TOVANA_ASSIGN(bool row, st.step());
    copy.loadNext_ = row && !st.isNull(0) ? st.int64(0) : 1;
    copy.loadEnd_ = row && !st.isNull(1) ? st.int64(1) : 0;
    copy.loading_.clear();
    copy.loading_.resize(256);
    std::fill(std::begin(copy.loadValues_), std::end(copy.loadValues_), TextValues::npos);
    copy.loadingSorted_ = 0;
    copy.loadStarted_ = true;
    // Begun inside a transaction, the read holds what that transaction wrote before the copy
    // existed (and so queued nothing of): its rollback takes the copy with it.
    if (c.inTransaction()) copy.loadedInTransaction_ = true;
    return {};
  }

  // One step of a whole read: the voters of the next rowids, or one part put in id order, or the
  // parts joined into the copy's chunks. Returns true once the copy holds them all.
  static Result<bool> loadStep(Conn& c, SearchCopy& copy, bool all, Store* store = nullptr) {
    if (!copy.loadStarted_) {
      TOVANA_TRY(beginLoad(c, copy));
      if (!all && store != nullptr && !c.inTransaction()) TOVANA_TRY(startSide(*store, copy));
    }
    if (copy.loadNext_ <= copy.loadEnd_) {
      const int64_t last = all ? copy.loadEnd_ : std::min(copy.loadEnd_, copy.loadNext_ + kLoadSpan - 1);
      TOVANA_ASSIGN(Stmt st, c.prepare(rangeSQL()));
      st.bindAll(copy.loadNext_, last);
      // The rows are taken as the engine gives them; the helper folds and files them while the
      // next batch is read.
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        RawRows& raw = rawBatch(copy);
        TOVANA_TRY(capture(c, st, raw));
        if (raw.size() == kBatchRows) TOVANA_TRY(handBatch(copy));
      }
      TOVANA_TRY(handBatch(copy));
      if (auto hook = loadStepHook.load()) hook();
      copy.loadNext_ = last + 1;
      if (!all) return false;
    }
    TOVANA_ASSIGN(bool sideRead, sideDone(copy, all));
    if (!sideRead) return false;
    TOVANA_TRY(settleHelper(copy));
    // The parts are small (ids are random) and follow each other in id order, so each one is put
    // in order and made into chunks (its texts copied into their blocks in that order) in a short
    // step of its own, two parts a step: the helper makes the second one's chunks.
    auto nextPart = [&]() -> LoadPart* {
      while (copy.loadingSorted_ < copy.loading_.size()) {
        LoadPart& part = copy.loading_[copy.loadingSorted_++];
        if (!part.rows.empty()) return &part;
      }
      return nullptr;
    };
    while (LoadPart* first = nextPart()) {
      LoadPart* second = nextPart();
      std::vector<std::shared_ptr<const SearchChunk>> ofSecond;
      if (second != nullptr) {
        if (!copy.helper_) copy.helper_ = std::make_unique<Helper>();
        if (!copy.helper_->hand([&] { ofSecond = partChunks(*second); })) return Error("out of memory");
      }
      auto ofFirst = partChunks(*first);
      TOVANA_TRY(settleHelper(copy));
      size_t rows = 0;
      for (LoadPart* part : {first, second}) {
        if (part == nullptr) continue;
        for (const LoadPart::Row& r : part->rows) admit(copy, r.row);
        rows += part->rows.size();
        zeroBytes(part->text);
        zeroBytes(part->search);
        std::string().swap(part->text);
        std::string().swap(part->search);
        std::vector<LoadPart::Row>().swap(part->rows);
      }
      for (auto* made : {&ofFirst, &ofSecond}) {
        for (auto& chunk : *made) copy.loadedChunks_.push_back(std::move(chunk));
      }
      if (!all && rows > 64) return false;
    }
    TOVANA_TRY(endHelper(copy));
    copy.chunks_ = std::move(copy.loadedChunks_);
    copy.loadedChunks_.clear();
    copy.loading_.clear();
    copy.loadStarted_ = false;
    copy.reload_ = false;
    changed(copy);
    return true;
  }

  // Reads again up to `most` stale voters that have not been read since their last write, as
  // committed. Returns true when every stale voter has been.
  static Result<bool> readFresh(Conn& c, SearchCopy& copy, size_t most,
                                std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    static const std::string sql = fmt::format("SELECT {} FROM main.voters WHERE id=?", kRowColumns);
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    size_t taken = 0;
    while (!copy.stale_.empty()) {
      // In a large register most of these voters' pages are read and decrypted from the files: a
      // step also ends in time, after a few voters at least.
      if (taken == most || (taken >= 16 && std::chrono::steady_clock::now() >= until)) return false;
      std::string id = std::move(copy.stale_.back());
      copy.stale_.pop_back();
      if (copy.fresh_.count(id) != 0) continue;
      st.bind(1, id);
      TOVANA_ASSIGN(bool row, st.step());
      std::optional<LooseSearchRow> r;
      if (row) {
        TOVANA_ASSIGN(r, readRow(c, st, copy.values_));
      }
      sqlite3_reset(st.raw());
      copy.fresh_.emplace(std::move(id), std::move(r));
      taken++;
    }
    return true;
  }

  // The rows read again go into the copy at their places (replacing, removing or adding): each
  // chunk they fall in is made anew, its texts compacted, and split when it grew too large.
  static void merge(SearchCopy& copy, std::map<std::string, std::optional<LooseSearchRow>, std::less<>>& fresh) {
    if (fresh.empty()) return;
    changed(copy);
    std::vector<std::shared_ptr<const SearchChunk>> out;
    out.reserve(copy.chunks_.size() + 1);
    auto f = fresh.begin();
    std::vector<RowSource> from;
    for (size_t k = 0; k < copy.chunks_.size(); k++) {
      const auto& chunk = copy.chunks_[k];
      const bool lastChunk = k + 1 == copy.chunks_.size();
      // The fresh ids up to this chunk's last (all that are left, for the last chunk).
      auto until = f;
      while (until != fresh.end() && (lastChunk || std::string_view(until->first) <= chunk->rows.back().id())) ++until;
      if (until == f) {
        out.push_back(chunk);
        continue;
      }
      from.clear();
      from.reserve(chunk->rows.size() + static_cast<size_t>(std::distance(f, until)));
      auto putFresh = [&] {
        if (f->second) {
          from.push_back(sourceOf(*f->second));
          admit(copy, f->second->row);
        }
        ++f;
      };
      for (const SearchRow& r : chunk->rows) {
        const std::string_view id = r.id();
        while (f != until && std::string_view(f->first) < id) putFresh();
        if (f != until && std::string_view(f->first) == id) {
          drop(copy, r);
          putFresh();
          continue;
        }
        from.push_back(sourceOf(r));
      }
      while (f != until) putFresh();
      appendChunks(out, from);
    }
    if (copy.chunks_.empty()) {
      from.clear();
      for (; f != fresh.end(); ++f) {
        if (!f->second) continue;
        from.push_back(sourceOf(*f->second));
        admit(copy, f->second->row);
      }
      appendChunks(out, from);
    }
    copy.chunks_ = std::move(out);
    fresh.clear();
  }

  // The whole bring-up-to-date under one lease (before a read).
  static Status refresh(Conn& c, SearchCopy& copy) {
    restartIfRolledBack(copy);
    TOVANA_TRY(drain(c, copy));
    const bool inside = c.inTransaction();
    // Outside a transaction, one read inside a transaction that rolled back would have taken the
    // copy with it: what it read then was committed.
    if (!inside) copy.loadedInTransaction_ = false;
    if (copy.reload_) {
      TOVANA_TRY(loadStep(c, copy, true));
      TOVANA_TRY(drain(c, copy));
    }
    if (!inside) {
      if (tooStale(copy)) {
        // So much was written that a whole read costs less than a read of each voter.
        copy.reload_ = true;
        TOVANA_TRY(loadStep(c, copy, true));
        return drain(c, copy);
      }
      TOVANA_TRY(readFresh(c, copy, static_cast<size_t>(-1)));
      merge(copy, copy.fresh_);
      return {};
    }
    // Inside a transaction, what it wrote is read as it has it, and stays stale: it may yet be
    // rolled back. What was read again before it began is still true.
    std::vector<std::string> keep;
    std::sort(copy.stale_.begin(), copy.stale_.end());
    copy.stale_.erase(std::unique(copy.stale_.begin(), copy.stale_.end()), copy.stale_.end());
    for (std::string& id : copy.stale_) {
      if (copy.fresh_.count(id) == 0) keep.push_back(std::move(id));
    }
    copy.stale_.clear();
    merge(copy, copy.fresh_);
    std::map<std::string, std::optional<LooseSearchRow>, std::less<>> written;
    static const std::string sql = fmt::format("SELECT {} FROM main.voters WHERE id=?", kRowColumns);
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    for (const std::string& id : keep) {
      st.bind(1, id);
      TOVANA_ASSIGN(bool row, st.step());
      std::optional<LooseSearchRow> r;
      if (row) {
        TOVANA_ASSIGN(r, readRow(c, st, copy.values_));
      }
      sqlite3_reset(st.raw());
      written.emplace(id, std::move(r));
    }
    merge(copy, written);
    copy.stale_ = std::move(keep);
    if (!copy.stale_.empty()) changed(copy);
    return {};
  }

  // A whole read begun inside a transaction that was rolled back holds what never was.
  static void restartIfRolledBack(SearchCopy& copy) {
    if (!copy.rolledBack_) return;
    copy.rolledBack_ = copy.loadedInTransaction_ = copy.loadStarted_ = false;
    copy.reload_ = true;
  }

  static bool tooStale(const SearchCopy& copy) { return copy.stale_.size() > copy.rowCount_ / 4 + 4096; }
  static bool read(const SearchCopy& copy) { return !copy.reload_ && !copy.rolledBack_ && !tooStale(copy); }

  // One step of a catch-up in steps. Returns true when the copy is up to date.
  static Result<bool> step(Conn& c, SearchCopy& copy, Store* store) {
    restartIfRolledBack(copy);
    TOVANA_TRY(drain(c, copy));
    copy.loadedInTransaction_ = false;
    if (copy.reload_) {
      TOVANA_ASSIGN(bool loaded, loadStep(c, copy, false, store));
      if (!loaded) return false;
      TOVANA_TRY(drain(c, copy));
    }
    if (tooStale(copy)) {
      copy.reload_ = true;
      return false;
    }
    TOVANA_ASSIGN(bool read, readFresh(c, copy, kFreshStep, std::chrono::steady_clock::now() + kFreshHold));
    if (!read) return false;
    merge(copy, copy.fresh_);
    return true;
  }
};

SearchCopy::~SearchCopy() { Access::dropAll(*this); }

bool searchCopyKept(const Conn& c) { return keptCopy(c) != nullptr; }

bool searchCopyRead(const Conn& c) {
  const SearchCopy* copy = keptCopy(c);
  return copy != nullptr && SearchCopy::Access::read(*copy);
}

void setSearchLoadStepHookForTesting(void (*hook)()) { loadStepHook = hook; }

Status prepareSearchState(Conn& c) {
  int rc = sqlite3_create_function_v2(c.raw(), "search_copy_kept", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, &c,
                                      copyKeptFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(c.raw(), rc);
  TOVANA_TRY(c.exec(kPrepare));
  TOVANA_ASSIGN(int64_t stored, c.queryInt("SELECT EXISTS(SELECT 1 FROM main.sqlite_schema WHERE name IN "
                                           "('voter_search', 'voter_search_queue', 'voter_search_state', "
                                           "'voter_search_inserted', 'voter_search_updated', 'voter_search_deleted'))"));
  if (stored == 0) return {};
  // Best effort, after the schema is in place: a workspace with no room left keeps the old state,
  // which nothing reads any more, for a later open.
  for (const char* drop : {kDropStoredTriggers, kDropStored}) {
    if (auto dropped = immediateTransaction(c, [&] { return c.exec(drop); }); !dropped.ok()) {
      if (c.inTransaction()) (void)c.exec("ROLLBACK");
    }
  }
  // Secure delete wrote every page the state freed into the log, and nothing copies the log back
  // until it is far larger: copied back and cut now, it gives that room back before the session's
  // own writes need it (the freed pages are inside the database already, so the copy needs none).
  // After a drop that did not fit, the cut gives back what the attempt took.
  (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

Result<const SearchCopy*> loadSearchState(Conn& c) {
  SearchCopy* copy = keptCopy(c);
  if (copy == nullptr) {
    c.setCopy(Conn::kSearchCopy, std::make_unique<SearchCopy>());
    copy = keptCopy(c);
  }
  if (auto s = SearchCopy::Access::refresh(c, *copy); !s.ok()) {
    // Whatever it held may be half brought up to date: read it all at the next use.
    c.setCopy(Conn::kSearchCopy, nullptr);
    (void)c.exec("DELETE FROM temp.voter_copy_queue");
    return s.error();
  }
  return copy;
}

Result<int64_t> markLogPosition(Conn& c) {
  SearchCopy* copy = keptCopy(c);
  if (copy == nullptr) return int64_t{-1};
  TOVANA_ASSIGN(Stmt st, c.prepare("SELECT coalesce(max(seq), 0), coalesce(min(seq), 0) FROM temp.voter_mark_log"));
  TOVANA_ASSIGN(bool row, st.step());
  const int64_t last = row ? st.int64(0) : 0, first = row ? st.int64(1) : 0;
  sqlite3_reset(st.raw());
  // The log keeps the last few thousand marks: a search reads its marks within moments.
  if (last - first > 2 * kMarkLogKept && !c.inTransaction()) {
    TOVANA_TRY(c.run("DELETE FROM temp.voter_mark_log WHERE seq <= ?", last - kMarkLogKept));
    copy->markLogTrimmed_ = std::max(copy->markLogTrimmed_, last - kMarkLogKept);
  }
  return last;
}

Result<std::optional<std::vector<std::string>>> marksWrittenSince(Conn& c, int64_t position,
                                                                  std::string_view electionID) {
  std::optional<std::vector<std::string>> out;
  const SearchCopy* copy = keptCopy(c);
  if (copy == nullptr || position < copy->markLogTrimmed_) return out;
  TOVANA_ASSIGN(Stmt st, c.prepare("SELECT voter_id FROM temp.voter_mark_log WHERE seq > ? AND election_id = ?"));
  st.bindAll(position, electionID);
  out.emplace();
  for (;;) {
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) break;
    out->emplace_back(st.textView(0));
  }
  return out;
}

SearchCopy::Marked::~Marked() {
  for (std::string& id : ids) zeroBytes(id);
}

Result<const std::vector<std::string>*> markedVoters(Conn& c, std::string_view electionID,
                                                     std::chrono::steady_clock::time_point until) {
  SearchCopy* copy = keptCopy(c);
  if (copy == nullptr || c.inTransaction()) return Error("the marks are read outside a transaction, with a copy kept");
  auto& m = copy->marked_;
  if (!m || m->election != electionID) {
    m = std::make_unique<SearchCopy::Marked>();
    m->election = std::string(electionID);
  }
  if (m->position < 0) {
    TOVANA_ASSIGN(m->position, markLogPosition(c));
  }
  if (!m->complete) {
    // The marks in voter id order, from where the last step stopped; one written meanwhile is in
    // the log, and read again below.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? AND voter_id > ? "
                                     "ORDER BY voter_id"));
    st.bindAll(electionID, m->after);
    for (size_t rows = 1;; rows++) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      const std::string_view id = st.textView(0);
      m->ids.emplace_back(id);
      if (rows % 256 == 0 && std::chrono::steady_clock::now() >= until) {
        m->after.assign(id);
        return nullptr;
      }
    }
    m->complete = true;
    m->after.clear();
  }
  TOVANA_ASSIGN(auto written, marksWrittenSince(c, m->position, electionID));
  if (!written) {
    // The log no longer reaches back so far: read them all again.
    m.reset();
    return markedVoters(c, electionID, until);
  }
  TOVANA_ASSIGN(m->position, markLogPosition(c));
  if (!written->empty()) {
    TOVANA_ASSIGN(Stmt q, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
    for (const std::string& id : *written) {
      q.bindAll(electionID, id);
      TOVANA_ASSIGN(bool row, q.step());
      sqlite3_reset(q.raw());
      auto it = std::lower_bound(m->ids.begin(), m->ids.end(), id);
      const bool held = it != m->ids.end() && *it == id;
      if (row && !held) {
        m->ids.insert(it, id);
      } else if (!row && held) {
        zeroBytes(*it);
        m->ids.erase(it);
      }
    }
  }
  return &m->ids;
}

Status catchUpSearchCopy(const Context& ctx, Store& store, bool loadWhenMissing) {
  SearchCopy* copy = nullptr;
  return catchUpInSteps(ctx, store, {
      [&](Conn& c) -> Result<bool> {
        copy = keptCopy(c);
        if (copy == nullptr) {
          if (!loadWhenMissing) return false;
          c.setCopy(Conn::kSearchCopy, std::make_unique<SearchCopy>());
          copy = keptCopy(c);
        }
        return true;
      },
      [&](Conn& c) { return SearchCopy::Access::step(c, *copy, &store); },
      [](Conn& c) {
        c.setCopy(Conn::kSearchCopy, nullptr);
        (void)c.exec("DELETE FROM temp.voter_copy_queue");
      },
  });
}

}  // namespace tovana::storage
