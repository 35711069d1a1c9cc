// Elections and the election desk: creating and listing elections, moving them between "draft",
// "active" and "closed" (one active election per profile), marking voters as voted and correcting
// marks (each with its vote event and audit row), and the turnout by polling area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "storage/local_context.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

struct Election {
  std::string ID;
  std::string Name;
  std::string ElectionDate;  // "YYYY-MM-DD"
  std::string Status;        // "draft", "active" or "closed"
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct TurnoutArea {
  std::string PA;  // "Unassigned" for voters without a polling area
  int64_t Total = 0;
  int64_t Voted = 0;
  int64_t Remaining = 0;
  double Percent = 0;
};

struct TurnoutSummary {
  std::string ElectionID;
  int64_t Total = 0;
  int64_t Voted = 0;
  int64_t Remaining = 0;
  double Percent = 0;
  std::vector<TurnoutArea> Areas;
};

// The label for an empty polling area or grouping value.
inline constexpr const char* kUnassigned = "Unassigned";

// 0 for a zero total; otherwise count/total*1000 rounded half away from zero, divided by 10.
double percentOf(int64_t count, int64_t total);

extern const Sentinel errElectionNotFound;  // "election was not found"

Result<Election> CreateElection(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                std::string_view name, std::string_view electionDate);
// Newest election date first; within a date, the latest created first.
Result<std::vector<Election>> ListElections(const Context& ctx, storage::Store& store,
                                            const storage::LocalContext& lc);
// Activating an election closes the profile's other active one.
Result<Election> SetElectionStatus(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                   std::string_view electionID, std::string_view status);
// The mark, its vote event and its audit row in one transaction; nothing when already marked.
Status recordMark(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                  std::string_view electionID, std::string_view voterID);
// As recordMark, with the turnout as committed. Marks that arrive while the connection is busy are
// written together (group commit): each in its own savepoint, so a refused one fails alone, and all
// answered only after their one durable COMMIT, each with the turnout read once after it, which
// includes the mark and the others committed with it. Idempotent.
Result<TurnoutSummary> MarkVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                 std::string_view electionID, std::string_view voterID);
// Corrects a mark; the trimmed reason needs at least 3 code points.
Result<TurnoutSummary> UnmarkVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                   std::string_view electionID, std::string_view voterID, std::string_view reason);
// Answered from per-area counts kept beside the open connection (built from the register on first
// use, kept current by every write that changes them, gone with the connection or any rollback).
Result<TurnoutSummary> Turnout(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                               std::string_view electionID);
// The same answer computed from the register and the marks alone, with no kept state.
Result<TurnoutSummary> turnoutFromRegister(const Context& ctx, storage::Store& store,
                                           const storage::LocalContext& lc, std::string_view electionID);

// Inside the caller's transaction: the election is the profile's and "active", the voter an active one
// of the profile.
Status requireActiveElectionAndVoter(storage::Conn& tx, std::string_view profileID, std::string_view electionID,
                                     std::string_view voterID);

// Scans one election row ("id", "name", "election_date", "status", "created_at", "updated_at").
Election scanElection(const storage::Stmt& row, int first = 0);

nlohmann::ordered_json toJSON(const Election& e);
nlohmann::ordered_json toJSON(const std::vector<Election>& list);
nlohmann::ordered_json toJSON(const TurnoutArea& a);
nlohmann::ordered_json toJSON(const TurnoutSummary& t);

}  // namespace tovana::domain
