// The read side of the voter register: the filter record, the SQL condition it becomes (shared by
// the voter list, the grouped reports and the exports), one page of voters with the total and the
// "marked" flag for an election, and the value lists behind the filter drop-downs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "domain/paging.h"
#include "domain/voter_record.h"
#include "storage/like.h"
#include "storage/local_context.h"
#include "storage/search_state.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

// Every member empty or 0 means no filter. Texts arrive untrimmed.
struct VoterFilters {
  std::string Search;          // "q"
  std::string PA;              // "pa"
  std::string Zone;            // "zone"
  std::string Gender;          // "gender"
  std::string VotePreference;  // "vote_pref"
  int64_t BirthMonth = 0;      // "birth_month", 1..12
  int64_t BirthDay = 0;        // "birth_day", 1..31
  std::string ElectionID;      // "election_id"
  std::string VoteStatus;      // "vote_status": "marked" or "unmarked"
  int64_t Page = 0;            // "page", from 1
  int64_t PageSize = 0;        // "page_size"
};

using VoterPage = PageOf<Voter>;

struct VoterOptions {
  std::vector<std::string> PollingAreas;
  std::vector<std::string> Zones;
  std::vector<std::string> Genders;
  std::vector<std::string> VotePreferences;
};

using SqlArg = std::variant<std::string, int64_t>;

struct VoterWhere {
  std::string from;  // the table to select from
  std::string sql;   // begins with "WHERE "
  std::vector<SqlArg> args;
};

// Reads the voters that match `w` (over the voters table itself) in runs of rowids
// (storage::Store::readInRuns), so that no desk's mark waits behind the read for long. row(st) gets
// each matching row in rowid order: column 0 its rowid, then `columns`. A voter changed meanwhile
// shows as its run read it; each voter comes once.
Status readVoters(const Context& ctx, storage::Store& store, const VoterWhere& w, std::string_view columns,
                  const std::function<Status(const storage::Stmt&)>& row);

// The characters of a text that a LIKE pattern needs (all but "%"), as code points.
size_t likeCharsNeeded(std::string_view pattern);

// The condition for the profile's active voters that match the filters. Never fails.
VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f);

// What a search asks of the rows of the connection's copy of the search state, decided once from
// the copy's values (under the lease); its scan then needs neither the connection nor the copy.
struct SearchScan {
  SearchScan();
  ~SearchScan();
  SearchScan(SearchScan&&) noexcept;
  SearchScan& operator=(SearchScan&&) noexcept;
  bool none = false;  // nobody can match
  uint32_t profile = 0;
  std::unique_ptr<storage::SearchPattern> pattern;
  struct Equal {
    uint32_t storage::SearchRow::*column;
    std::vector<char> ok;  // by value index
  };
  std::vector<Equal> equals;
  // Birth date parts that filter: the copy's column and the value it must hold.
  std::vector<std::pair<uint8_t storage::SearchRow::*, int>> dates;
  // The election's marks decide too ("marked" or "unmarked"): read from the store afterwards.
  bool byMark = false, wantMarked = false;
  std::string election;
  // When the register's index answers the search text: the only rows that can match.
  std::optional<std::vector<const storage::SearchRow*>> only;
};

// Prepares the scan of `s` (taken from `copy` under the same lease) for the filters.
Result<SearchScan> prepareSearchScan(storage::Conn& c, const storage::SearchCopy& copy,
                                     const storage::SearchSnapshot& s, std::string_view profileID,
                                     const VoterFilters& f);
// The rows of `s` that match all but the marks, given to `each` in voter id order. Needs no
// connection. Fails only when ctx is done.
Status scanSearchRows(const Context& ctx, SearchScan& scan, const storage::SearchSnapshot& s,
                      const std::function<void(const storage::SearchRow&)>& each);
// Of `found` (in voter id order, out of a register of `registerSize` rows), those whose mark in
// the scan's election is as it asks, given to `each` in the same order.
Status keepByMarks(storage::Conn& c, const SearchScan& scan, size_t registerSize,
                   const std::vector<const storage::SearchRow*>& found,
                   const std::function<void(const storage::SearchRow&)>& each);

// The voters that match the filters found in the connection's copy of the search state (the
// election's marks read from the store), given to `each` in voter id order, all under the
// caller's lease. Fails only when ctx is done or a read fails.
Status matchSearchCopy(const Context& ctx, storage::Conn& c, const storage::SearchCopy& copy,
                       std::string_view profileID, const VoterFilters& f,
                       const std::function<void(const storage::SearchRow&)>& each);

// A search's first short lease: the copy brought up to date, its chunks taken and the scan
// prepared. The scan then runs without the connection.
struct SearchTaken {
  storage::SearchSnapshot snapshot;
  SearchScan scan;
  size_t size = 0;  // the copy's rows then
};
Result<SearchTaken> takeSearch(const Context& ctx, storage::Store& store, std::string_view profileID,
                               const VoterFilters& f);
// Under a later lease: whether the register is still as `t` took it (the copy unchanged since).
Result<bool> searchStillCurrent(storage::Conn& c, const SearchTaken& t);
// Of `found` (rows of t's scan, in voter id order), those whose mark in the scan's election is as
// it asks, in that order, as the marks are at one moment (read in short leases); nothing when the
// register changed since `t` was taken.
Result<std::optional<std::vector<const storage::SearchRow*>>> keepByMarksInSteps(
    const Context& ctx, storage::Store& store, const SearchTaken& t,
    const std::vector<const storage::SearchRow*>& found);

// Binds args from index `first`; returns the next free index.
int bindArgs(storage::Stmt& st, const std::vector<SqlArg>& args, int first = 1);

Result<VoterPage> ListVoters(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f);
// The distinct non-empty polling areas, zones, genders and vote preferences of active voters.
Result<VoterOptions> ListVoterOptions(const Context& ctx, storage::Store& store, const storage::LocalContext& lc);

nlohmann::ordered_json toJSON(const VoterPage& p);
nlohmann::ordered_json toJSON(const VoterOptions& o);

}  // namespace tovana::domain
