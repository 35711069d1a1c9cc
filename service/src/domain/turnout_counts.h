// The turnout counts kept beside the connection (Conn::kTurnoutCounts), so that a desk's mark is
// answered with the election's turnout without reading the register: per profile, each polling
// area's voters and each election's marks by area, kept current by the writes that change them
// inside their own transactions and let go on any rollback (sql.h's rule for derived copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "domain/elections.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

// The turnout of an election of the profile from the kept counts, built first when none are kept
// (from the search copy and the election's marks); the answer is turnoutFromRegister's.
Result<TurnoutSummary> keptTurnout(storage::Conn& c, std::string_view profileID, std::string_view electionID);

// keptTurnout's answer when it needs no whole read of the register under the caller's lease (the
// election is counted already, or the search copy it counts from owes no whole read); else
// nothing, and the caller reads the copy in steps after its lease (turnoutAfterCatchUp).
Result<std::optional<TurnoutSummary>> keptTurnoutIfRead(storage::Conn& c, std::string_view profileID,
                                                        std::string_view electionID);
// Outside any lease: the search copy brought up to date in steps that let others in, then the
// turnout as keptTurnout gives it.
Result<TurnoutSummary> turnoutAfterCatchUp(const Context& ctx, storage::Store& store, std::string_view profileID,
                                           std::string_view electionID);

// Upkeep of the kept turnout counts, inside the write transaction and after its statement
// succeeded. turnoutTracked tells whether counts are kept for the profile at all (so callers skip
// the extra reads otherwise); activeVoterPA is the voter's polling area while it is an active
// voter of the profile; noteVoterArea moves the voter from `before` to `after` (nullopt: not
// counted); noteMark counts a mark added (+1) or corrected (-1) for a voter that
// requireActiveElectionAndVoter admitted. A failed read drops the counts, to be rebuilt on the
// next turnout.
bool turnoutTracked(storage::Conn& tx, std::string_view profileID);
Result<std::optional<std::string>> activeVoterPA(storage::Conn& tx, std::string_view profileID,
                                                 std::string_view voterID);
void noteVoterArea(storage::Conn& tx, std::string_view profileID, std::string_view voterID,
                   const std::optional<std::string>& before, const std::optional<std::string>& after);
void noteMark(storage::Conn& tx, std::string_view profileID, std::string_view electionID, std::string_view voterID,
              int64_t d);

}  // namespace tovana::domain
