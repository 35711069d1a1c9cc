// The register's derived search state: a table of its own beside the schema's that holds, for
// every voter, the columns a search, a listing or a grouped report reads and the searched fields
// folded once (search_text), so that a search reads a narrow table, kept in memory, and folds
// nothing per row.
// Pure SQL triggers on "voters" queue every written voter; the queue is applied before each
// commit and before each read of the state, so any writer (an older build included) keeps it right.
#pragma once

#include "common/error.h"
#include "storage/sql.h"

namespace tovana::storage {

// The state's table, and the connection's in-memory copy of it that reads use (so that a search
// of a large register neither decrypts its pages nor competes for the page cache with the rest).
inline constexpr const char* kSearchStateTable = "voter_search";
inline constexpr const char* kSearchStateLive = "voter_search_live";

// Creates the state when missing and rebuilds it from "voters" when it was made by another format
// (or never finished). Runs inside the caller's transaction.
Status ensureSearchState(Conn& c);
// Brings the state up to date and loads the connection's copy of it when missing; before a read.
Status loadSearchState(Conn& c);
// Applies the queued voter writes to the state. Inside a transaction it writes in it; otherwise
// it takes one of its own when there is anything to apply.
Status refreshSearchState(Conn& c);

}  // namespace tovana::storage
