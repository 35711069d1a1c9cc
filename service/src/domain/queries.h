// The read side of the voter register: the filter record, the SQL condition it becomes (shared by
// the voter list, the grouped reports and the exports), one page of voters with the total and the
// "marked" flag for an election, and the value lists behind the filter drop-downs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/voters.h"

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

struct VoterPage {
  std::vector<Voter> Items;
  int64_t Page = 1;
  int64_t PageSize = 25;
  int64_t Total = 0;
};

struct VoterOptions {
  std::vector<std::string> PollingAreas;
  std::vector<std::string> Zones;
  std::vector<std::string> Genders;
  std::vector<std::string> VotePreferences;
};

using SqlArg = std::variant<std::string, int64_t>;

struct VoterWhere {
  std::string sql;  // begins with "WHERE "
  std::vector<SqlArg> args;
};

// The condition for the profile's active voters that match the filters. Never fails.
VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f);

// Binds args from index `first`; returns the next free index.
int bindArgs(storage::Stmt& st, const std::vector<SqlArg>& args, int first = 1);

// The 25 columns every voter query reads, in scanVoter's order (unqualified names of "voters"),
// comma-separated: "id", the 21 voter columns, "active", "created_at", "updated_at".
const std::string& voterSelectColumns();
// The voter list's total order.
inline constexpr const char* kVoterOrderBy =
    " ORDER BY last_name COLLATE NOCASE, first_name COLLATE NOCASE, regnum_normalized";

// Reads the current row (the 25 columns from `first`). Unparseable instants stay zero.
Result<Voter> scanVoter(const storage::Stmt& row, int first = 0);

// Page clamps shared by the voter and audit lists, and an offset that saturates instead of overflowing.
int64_t clampPage(int64_t page);
int64_t clampPageSize(int64_t pageSize);
int64_t pageOffset(int64_t page, int64_t pageSize);

Result<VoterPage> ListVoters(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f);
// The distinct non-empty polling areas, zones, genders and vote preferences of active voters.
Result<VoterOptions> ListVoterOptions(const Context& ctx, storage::Store& store, const storage::LocalContext& lc);

nlohmann::ordered_json toJSON(const VoterPage& p);
nlohmann::ordered_json toJSON(const VoterOptions& o);

}  // namespace tovana::domain
