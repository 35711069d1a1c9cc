#include "storage/search_state.h"

#include <fmt/format.h>

#include <string>

namespace tovana::storage {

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

Result<bool> liveLoaded(Conn& c) {
  TOVANA_ASSIGN(int64_t n, c.queryInt("SELECT EXISTS(SELECT 1 FROM temp.sqlite_schema WHERE name=?)",
                                      std::string_view(kSearchStateLive)));
  return n == 1;
}

// The queued voters' rows written again, in the table and in the connection's copy (which, being
// in the same transaction, rolls back with it).
Status applyQueue(Conn& c) {
  TOVANA_TRY(c.exec("DELETE FROM main.voter_search WHERE id IN (SELECT id FROM voter_search_queue)"));
  TOVANA_TRY(c.exec(fmt::format("INSERT INTO main.voter_search({}) {} WHERE id IN (SELECT id FROM voter_search_queue)",
                                kColumns, kFromVoters)));
  TOVANA_ASSIGN(bool live, liveLoaded(c));
  if (live) {
    TOVANA_TRY(c.exec("DELETE FROM temp.voter_search_live WHERE id IN (SELECT id FROM voter_search_queue)"));
    TOVANA_TRY(c.exec("INSERT INTO temp.voter_search_live SELECT * FROM main.voter_search "
                      "WHERE id IN (SELECT id FROM voter_search_queue)"));
  }
  return c.exec("DELETE FROM voter_search_queue");
}

}  // namespace

Status ensureSearchState(Conn& c) {
  TOVANA_TRY(c.exec(fmt::format(kCreate, kStateTable)));
  TOVANA_ASSIGN(int64_t version, c.queryInt("SELECT COALESCE(MAX(version), 0) FROM voter_search_state"));
  if (version == kSearchStateVersion) return refreshSearchState(c);
  TOVANA_TRY(c.exec("DROP TABLE IF EXISTS temp.voter_search_live"));
  TOVANA_TRY(c.exec("DELETE FROM voter_search; DELETE FROM voter_search_queue; DELETE FROM voter_search_state"));
  TOVANA_TRY(c.exec(fmt::format("INSERT INTO voter_search({}) {}", kColumns, kFromVoters)));
  return c.run("INSERT INTO voter_search_state(version) VALUES(?)", kSearchStateVersion);
}

Status loadSearchState(Conn& c) {
  TOVANA_TRY(refreshSearchState(c));
  TOVANA_ASSIGN(bool live, liveLoaded(c));
  if (live) return {};
  // Copied in key order, the in-memory table is packed as tightly as it can be.
  return c.exec(fmt::format("CREATE TEMP TABLE voter_search_live {};"
                            "INSERT INTO temp.voter_search_live SELECT * FROM main.voter_search ORDER BY id;",
                            kStateTable));
}

Status refreshSearchState(Conn& c) {
  TOVANA_ASSIGN(int64_t queued, c.queryInt("SELECT EXISTS(SELECT 1 FROM voter_search_queue)"));
  if (queued == 0) return {};
  if (sqlite3_get_autocommit(c.raw()) == 0) return applyQueue(c);
  return immediateTransaction(c, [&] { return applyQueue(c); });
}

}  // namespace tovana::storage
