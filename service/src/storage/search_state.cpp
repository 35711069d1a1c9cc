#include "storage/search_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/secure_bytes.h"

namespace tovana::storage {

Status refreshCopy(Conn& c, SearchCopy& copy);
Status loadCopy(Conn& c, SearchCopy& copy);
void markStale(Conn& c, std::vector<std::string> ids);

namespace {

// Bumped whenever the columns or the folded form change: a state of another version is rebuilt.
constexpr int64_t kSearchStateVersion = 1;

constexpr const char* kColumns =
    "id, profile_id, active, last_name, first_name, regnum_normalized, pa, zone, gender, vote_preference, "
    "birth_date, search";
constexpr const char* kFromVoters =
    "SELECT id, profile_id, active, last_name, first_name, regnum_normalized, pa, zone, gender, vote_preference, "
    "birth_date, search_text(regnum, first_name, middle_name, last_name, other_name, street) FROM voters";

// The triggers only queue ids, in plain SQL: a build that knows nothing of the state writes voters
// as before and the next refresh catches up.
constexpr const char* kStateTable = R"SQL((
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  active INTEGER NOT NULL,
  last_name TEXT NOT NULL,
  first_name TEXT NOT NULL,
  regnum_normalized TEXT NOT NULL,
  pa TEXT NOT NULL,
  zone TEXT NOT NULL,
  gender TEXT NOT NULL,
  vote_preference TEXT NOT NULL,
  birth_date TEXT NOT NULL,
  search BLOB NOT NULL
) WITHOUT ROWID)SQL";

constexpr const char* kCreate = R"SQL(
CREATE TABLE IF NOT EXISTS voter_search_state (
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS voter_search {};
CREATE TABLE IF NOT EXISTS voter_search_queue (
  id TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS voter_search_inserted AFTER INSERT ON voters BEGIN
  INSERT OR IGNORE INTO voter_search_queue(id) VALUES(new.id);
END;
CREATE TRIGGER IF NOT EXISTS voter_search_updated AFTER UPDATE ON voters BEGIN
  INSERT OR IGNORE INTO voter_search_queue(id) VALUES(old.id);
  INSERT OR IGNORE INTO voter_search_queue(id) VALUES(new.id);
END;
CREATE TRIGGER IF NOT EXISTS voter_search_deleted AFTER DELETE ON voters BEGIN
  INSERT OR IGNORE INTO voter_search_queue(id) VALUES(old.id);
END;
)SQL";

// What the copy reads of a row of the state, in SearchRow's order.
constexpr const char* kCopyColumns =
    "id, last_name, first_name, regnum_normalized, search, profile_id, pa, zone, gender, vote_preference, "
    "active, COALESCE(CAST(strftime('%m', birth_date) AS INTEGER), 0), "
    "COALESCE(CAST(strftime('%d', birth_date) AS INTEGER), 0)";

// The queued voters' rows written again in the table; the connection's copy reads them again
// before its next use.
Status applyQueue(Conn& c) {
  if (c.searchCopy() != nullptr) {
    std::vector<std::string> ids;
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM voter_search_queue"));
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      ids.emplace_back(st.textView(0));
    }
    markStale(c, std::move(ids));
  }
  TOVANA_TRY(c.exec("DELETE FROM main.voter_search WHERE id IN (SELECT id FROM voter_search_queue)"));
  TOVANA_TRY(c.exec(fmt::format("INSERT INTO main.voter_search({}) {} WHERE id IN (SELECT id FROM voter_search_queue)",
                                kColumns, kFromVoters)));
  return c.exec("DELETE FROM voter_search_queue");
}

// A row of a statement over kCopyColumns.
SearchRow readRow(const Stmt& st, TextValues& values) {
  SearchRow r;
  std::string_view id = st.textView(0), last = st.textView(1), first = st.textView(2), regnum = st.textView(3);
  std::string_view search = st.blobView(4);
  r.text.reserve(id.size() + last.size() + first.size() + regnum.size() + 4 + search.size());
  auto put = [&](std::string_view v) {
    r.text.append(v);
    r.text.push_back('\0');
  };
  put(id);
  r.lastAt = static_cast<uint32_t>(r.text.size());
  put(last);
  r.firstAt = static_cast<uint32_t>(r.text.size());
  put(first);
  r.regnumAt = static_cast<uint32_t>(r.text.size());
  put(regnum);
  r.searchAt = static_cast<uint32_t>(r.text.size());
  r.text.append(search);
  r.profile = values.intern(st.textView(5));
  r.pa = values.intern(st.textView(6));
  r.zone = values.intern(st.textView(7));
  r.gender = values.intern(st.textView(8));
  r.votePreference = values.intern(st.textView(9));
  r.active = st.int64(10) == 1;
  const int64_t month = st.int64(11), day = st.int64(12);
  r.birthMonth = month >= 1 && month <= 12 ? static_cast<uint8_t>(month) : 0;
  r.birthDay = day >= 1 && day <= 31 ? static_cast<uint8_t>(day) : 0;
  return r;
}

void wipe(std::vector<SearchRow>& rows) {
  for (SearchRow& r : rows) zeroBytes(r.text);
  rows.clear();
}

}  // namespace

SearchCopy::~SearchCopy() {
  wipe(rows_);
}

void markStale(Conn& c, std::vector<std::string> ids) {
  auto* copy = dynamic_cast<SearchCopy*>(c.searchCopy());
  if (copy == nullptr) return;
  if (copy->stale_.empty()) {
    copy->stale_ = std::move(ids);
  } else {
    for (std::string& id : ids) copy->stale_.push_back(std::move(id));
  }
  // Writes with no read between them (an id once per write) are not kept without bound: past the
  // register's size the copy is read again whole.
  if (copy->stale_.size() > copy->rows_.size() + 4096) {
    copy->stale_.clear();
    copy->reload_ = copy->reloadOutside_ = true;
  }
}

// The whole state read into the copy.
Status loadCopy(Conn& c, SearchCopy& copy) {
  wipe(copy.rows_);
  copy.stale_.clear();
  TOVANA_ASSIGN(int64_t n, c.queryInt("SELECT COUNT(*) FROM main.voter_search"));
  copy.rows_.reserve(static_cast<size_t>(n));
  TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM main.voter_search ORDER BY id", kCopyColumns)));
  for (;;) {
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) break;
    copy.rows_.push_back(readRow(st, copy.values_));
  }
  return {};
}

// The stale rows read again from the state: each one replaced, removed or added in id order.
// Inside a transaction they are read as it has them and stay stale, to be read again once it ends.
Status refreshCopy(Conn& c, SearchCopy& copy) {
  const bool inTransaction = sqlite3_get_autocommit(c.raw()) == 0;
  if (copy.reload_) {
    // Read inside a transaction, the copy holds what it may roll back: the ids it wrote stay
    // stale (or, when they were let go, the whole is read again outside).
    std::vector<std::string> keep;
    if (inTransaction) keep = copy.stale_;
    TOVANA_TRY(loadCopy(c, copy));
    copy.stale_ = std::move(keep);
    copy.reload_ = inTransaction && copy.reloadOutside_;
    if (!copy.reload_) copy.reloadOutside_ = false;
    return {};
  }
  if (copy.stale_.empty()) return {};
  std::vector<std::string> ids = copy.stale_;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!inTransaction && ids.size() > copy.rows_.size() / 4 + 64) {
    copy.reload_ = true;  // until a whole read succeeds
    return refreshCopy(c, copy);
  }
  std::vector<SearchRow> fresh;  // the stale ids' rows as stored, in id order
  {
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM main.voter_search WHERE id=?", kCopyColumns)));
    for (const std::string& id : ids) {
      st.bind(1, id);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) fresh.push_back(readRow(st, copy.values_));
      sqlite3_reset(st.raw());
    }
  }
  auto byID = [](const SearchRow& r, std::string_view id) { return r.id() < id; };
  if (fresh.size() == ids.size()) {
    // Only rows written again (the usual edit): replaced where they are, when they all are there.
    std::vector<SearchRow*> at;
    for (const SearchRow& r : fresh) {
      auto it = std::lower_bound(copy.rows_.begin(), copy.rows_.end(), r.id(), byID);
      if (it == copy.rows_.end() || it->id() != r.id()) break;
      at.push_back(&*it);
    }
    if (at.size() == fresh.size()) {
      for (size_t i = 0; i < at.size(); i++) {
        zeroBytes(at[i]->text);
        *at[i] = std::move(fresh[i]);
      }
      if (!inTransaction) copy.stale_.clear();
      return {};
    }
  }
  // One merge of the copy with the stale ids: a row of a stale id is left out, and the fresh rows
  // go in at their places.
  std::vector<SearchRow> merged;
  merged.reserve(copy.rows_.size() + fresh.size());
  size_t s = 0, f = 0;
  for (SearchRow& r : copy.rows_) {
    const std::string_view id = r.id();
    while (f < fresh.size() && fresh[f].id() < id) merged.push_back(std::move(fresh[f++]));
    while (s < ids.size() && ids[s] < id) s++;
    if (s < ids.size() && ids[s] == id) {
      zeroBytes(r.text);
      continue;
    }
    merged.push_back(std::move(r));
  }
  while (f < fresh.size()) merged.push_back(std::move(fresh[f++]));
  copy.rows_ = std::move(merged);
  if (!inTransaction) copy.stale_.clear();
  return {};
}

Status ensureSearchState(Conn& c) {
  TOVANA_TRY(c.exec(fmt::format(kCreate, kStateTable)));
  TOVANA_ASSIGN(int64_t version, c.queryInt("SELECT COALESCE(MAX(version), 0) FROM voter_search_state"));
  if (version == kSearchStateVersion) return refreshSearchState(c);
  c.setSearchCopy(nullptr);
  TOVANA_TRY(c.exec("DELETE FROM voter_search; DELETE FROM voter_search_queue; DELETE FROM voter_search_state"));
  TOVANA_TRY(c.exec(fmt::format("INSERT INTO voter_search({}) {}", kColumns, kFromVoters)));
  return c.run("INSERT INTO voter_search_state(version) VALUES(?)", kSearchStateVersion);
}

Result<const SearchCopy*> loadSearchState(Conn& c) {
  auto* copy = dynamic_cast<SearchCopy*>(c.searchCopy());
  if (copy == nullptr) {
    // Made before the queue is applied, so that the ids it applies count as stale in it.
    auto made = std::make_unique<SearchCopy>();
    copy = made.get();
    c.setSearchCopy(std::move(made));
  }
  TOVANA_TRY(refreshSearchState(c));
  TOVANA_TRY(refreshCopy(c, *copy));
  return copy;
}

Status refreshSearchState(Conn& c) {
  TOVANA_ASSIGN(int64_t queued, c.queryInt("SELECT EXISTS(SELECT 1 FROM voter_search_queue)"));
  if (queued == 0) return {};
  if (sqlite3_get_autocommit(c.raw()) == 0) return applyQueue(c);
  return immediateTransaction(c, [&] { return applyQueue(c); });
}

}  // namespace tovana::storage
