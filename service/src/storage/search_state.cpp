#include "storage/search_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/secure_bytes.h"
#include "storage/catch_up.h"
#include "storage/give_way.h"
#include "storage/store.h"

namespace tovana::storage {

namespace {

// What the copy reads of a voter, in SearchRow's order.
constexpr const char* kRowColumns =
    "id, last_name, first_name, regnum_normalized, "
    "search_text(regnum, first_name, middle_name, last_name, other_name, street), profile_id, pa, zone, gender, "
    "vote_preference, active, COALESCE(CAST(strftime('%m', birth_date) AS INTEGER), 0), "
    "COALESCE(CAST(strftime('%d', birth_date) AS INTEGER), 0)";

// The queue lives in the connection's temporary database (in memory): it is written, and rolled
// back, with the transaction that wrote the voters, and never needs room in the workspace.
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

void copyKeptFunction(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* c = static_cast<const Conn*>(sqlite3_user_data(ctx));
  sqlite3_result_int(ctx, c->searchCopy() != nullptr ? 1 : 0);
}

bool inTransaction(Conn& c) { return sqlite3_get_autocommit(c.raw()) == 0; }

SearchCopy* keptCopy(const Conn& c) { return dynamic_cast<SearchCopy*>(c.searchCopy()); }

}  // namespace

struct SearchCopy::Access {
  // A row of a statement over kRowColumns; its values are held in the copy's numbering.
  static SearchRow readRow(const Stmt& st, TextValues& values) {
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

  // A row the copy lets go: its values lose a holder and its text is wiped.
  static void drop(SearchCopy& copy, SearchRow& r) {
    for (uint32_t v : {r.profile, r.pa, r.zone, r.gender, r.votePreference}) copy.values_.release(v);
    zeroBytes(r.text);
    std::string().swap(r.text);
  }

  static void dropAll(SearchCopy& copy) {
    for (SearchRow& r : copy.rows_) zeroBytes(r.text);
    copy.rows_.clear();
    for (auto& part : copy.loading_) {
      for (SearchRow& r : part) zeroBytes(r.text);
    }
    copy.loading_.clear();
    for (auto& [id, r] : copy.fresh_) {
      if (r) zeroBytes(r->text);
    }
    copy.fresh_.clear();
    copy.stale_.clear();
    copy.values_ = TextValues();
  }

  // Takes the ids the connection's writers queued: each is stale again, whatever was read of it.
  static Status drain(Conn& c, SearchCopy& copy) {
    TOVANA_ASSIGN(int64_t queued, c.queryInt("SELECT EXISTS(SELECT 1 FROM temp.voter_copy_queue)"));
    if (queued == 0) return {};
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM temp.voter_copy_queue"));
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string_view id = st.textView(0);
        if (auto it = copy.fresh_.find(id); it != copy.fresh_.end()) {
          if (it->second) drop(copy, *it->second);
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

  // Starts a whole read: what the copy held goes, and every write from now on is queued.
  static Status beginLoad(Conn& c, SearchCopy& copy) {
    dropAll(copy);
    TOVANA_TRY(c.exec("DELETE FROM temp.voter_copy_queue"));
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT min(rowid), max(rowid) FROM main.voters"));
    TOVANA_ASSIGN(bool row, st.step());
    copy.loadNext_ = row && !st.isNull(0) ? st.int64(0) : 1;
    copy.loadEnd_ = row && !st.isNull(1) ? st.int64(1) : 0;
    copy.loading_.assign(256, {});
    copy.loadingSorted_ = 0;
    copy.loadStarted_ = true;
    // Begun inside a transaction, the read holds what that transaction wrote before the copy
    // existed (and so queued nothing of): its rollback takes the copy with it.
    if (inTransaction(c)) copy.loadedInTransaction_ = true;
    return {};
  }

  // One step of a whole read: the voters of the next rowids, or one part put in id order, or the
  // parts joined into the copy. Returns true once the copy holds them all.
  static Result<bool> loadStep(Conn& c, SearchCopy& copy, bool all) {
    if (!copy.loadStarted_) TOVANA_TRY(beginLoad(c, copy));
    if (copy.loadNext_ <= copy.loadEnd_) {
      const int64_t last = all ? copy.loadEnd_ : std::min(copy.loadEnd_, copy.loadNext_ + kLoadSpan - 1);
      static const std::string sql =
          fmt::format("SELECT {} FROM main.voters WHERE rowid BETWEEN ? AND ?", kRowColumns);
      TOVANA_ASSIGN(Stmt st, c.prepare(sql));
      st.bindAll(copy.loadNext_, last);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        SearchRow r = readRow(st, copy.values_);
        copy.loading_[static_cast<unsigned char>(r.id().empty() ? 0 : r.id()[0])].push_back(std::move(r));
      }
      copy.loadNext_ = last + 1;
      if (!all) return false;
    }
    auto byID = [](const SearchRow& x, const SearchRow& y) { return x.id() < y.id(); };
    // The parts are small (ids are random), so each one's sort is a short step.
    while (copy.loadingSorted_ < copy.loading_.size()) {
      auto& part = copy.loading_[copy.loadingSorted_++];
      std::sort(part.begin(), part.end(), byID);
      if (!all && part.size() > 64) return false;
    }
    size_t n = 0;
    for (auto& part : copy.loading_) n += part.size();
    copy.rows_.reserve(n);
    for (auto& part : copy.loading_) {
      for (SearchRow& r : part) copy.rows_.push_back(std::move(r));
    }
    copy.loading_.clear();
    copy.loadStarted_ = false;
    copy.reload_ = false;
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
      std::optional<SearchRow> r;
      if (row) r = readRow(st, copy.values_);
      sqlite3_reset(st.raw());
      copy.fresh_.emplace(std::move(id), std::move(r));
      taken++;
    }
    return true;
  }

  // The rows read again go into the copy at their places (replacing, removing or adding).
  static void merge(SearchCopy& copy, std::map<std::string, std::optional<SearchRow>, std::less<>>& fresh) {
    if (fresh.empty()) return;
    auto byID = [](const SearchRow& r, std::string_view id) { return r.id() < id; };
    // Only rows written again (the usual edit): replaced where they are, when they all are there.
    std::vector<SearchRow*> at;
    for (auto& [id, r] : fresh) {
      if (!r) break;
      auto it = std::lower_bound(copy.rows_.begin(), copy.rows_.end(), std::string_view(id), byID);
      if (it == copy.rows_.end() || it->id() != id) break;
      at.push_back(&*it);
    }
    if (at.size() == fresh.size()) {
      size_t i = 0;
      for (auto& [id, r] : fresh) {
        drop(copy, *at[i]);
        *at[i++] = std::move(*r);
      }
      fresh.clear();
      return;
    }
    // One merge of the copy with the fresh rows: a row of a fresh id is replaced by its fresh row,
    // or left out when the voter is gone.
    std::vector<SearchRow> merged;
    merged.reserve(copy.rows_.size() + fresh.size());
    auto f = fresh.begin();
    auto putFresh = [&] {
      if (f->second) merged.push_back(std::move(*f->second));
      ++f;
    };
    for (SearchRow& r : copy.rows_) {
      const std::string_view id = r.id();
      while (f != fresh.end() && std::string_view(f->first) < id) putFresh();
      if (f != fresh.end() && std::string_view(f->first) == id) {
        drop(copy, r);
        putFresh();
        continue;
      }
      merged.push_back(std::move(r));
    }
    while (f != fresh.end()) putFresh();
    copy.rows_ = std::move(merged);
    fresh.clear();
  }

  // The whole bring-up-to-date under one lease (before a read).
  static Status refresh(Conn& c, SearchCopy& copy) {
    restartIfRolledBack(copy);
    TOVANA_TRY(drain(c, copy));
    const bool inside = inTransaction(c);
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
    std::map<std::string, std::optional<SearchRow>, std::less<>> written;
    static const std::string sql = fmt::format("SELECT {} FROM main.voters WHERE id=?", kRowColumns);
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    for (const std::string& id : keep) {
      st.bind(1, id);
      TOVANA_ASSIGN(bool row, st.step());
      std::optional<SearchRow> r;
      if (row) r = readRow(st, copy.values_);
      sqlite3_reset(st.raw());
      written.emplace(id, std::move(r));
    }
    merge(copy, written);
    copy.stale_ = std::move(keep);
    return {};
  }

  // A whole read begun inside a transaction that was rolled back holds what never was.
  static void restartIfRolledBack(SearchCopy& copy) {
    if (!copy.rolledBack_) return;
    copy.rolledBack_ = copy.loadedInTransaction_ = copy.loadStarted_ = false;
    copy.reload_ = true;
  }

  static bool tooStale(const SearchCopy& copy) { return copy.stale_.size() > copy.rows_.size() / 4 + 4096; }

  // One step of a catch-up in steps. Returns true when the copy is up to date.
  static Result<bool> step(Conn& c, SearchCopy& copy) {
    restartIfRolledBack(copy);
    TOVANA_TRY(drain(c, copy));
    copy.loadedInTransaction_ = false;
    if (copy.reload_) {
      TOVANA_ASSIGN(bool loaded, loadStep(c, copy, false));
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
      if (inTransaction(c)) (void)c.exec("ROLLBACK");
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
    c.setSearchCopy(std::make_unique<SearchCopy>());
    copy = keptCopy(c);
  }
  if (auto s = SearchCopy::Access::refresh(c, *copy); !s.ok()) {
    // Whatever it held may be half brought up to date: read it all at the next use.
    c.setSearchCopy(nullptr);
    (void)c.exec("DELETE FROM temp.voter_copy_queue");
    return s.error();
  }
  return copy;
}

Status catchUpSearchCopy(const Context& ctx, Store& store, bool loadWhenMissing) {
  SearchCopy* copy = nullptr;
  return catchUpInSteps(ctx, store, {
      [&](Conn& c) -> Result<bool> {
        copy = keptCopy(c);
        if (copy == nullptr) {
          if (!loadWhenMissing) return false;
          c.setSearchCopy(std::make_unique<SearchCopy>());
          copy = keptCopy(c);
        }
        return true;
      },
      [&](Conn& c) { return SearchCopy::Access::step(c, *copy); },
      [](Conn& c) {
        c.setSearchCopy(nullptr);
        (void)c.exec("DELETE FROM temp.voter_copy_queue");
      },
  });
}

}  // namespace tovana::storage
