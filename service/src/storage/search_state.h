// The register's derived search state: a table of its own beside the schema's that holds, for
// every voter, the columns a search, a listing or a grouped report reads and the searched fields
// folded once (search_text), so that a search reads a narrow table and folds nothing per row.
// Pure SQL triggers on "voters" queue every written voter; the queue is applied before each
// commit and before each read of the state, so any writer (an older build included) keeps it right.
#pragma once

#include "common/error.h"
#include "storage/sql.h"

namespace tovana::storage {

inline constexpr const char* kSearchStateTable = "voter_search";

// Creates the state when missing and rebuilds it from "voters" when it was made by another format
// (or never finished). Runs inside the caller's transaction.
Status ensureSearchState(Conn& c);
// Applies the queued voter writes to the state. Inside a transaction it writes in it; otherwise
// it takes one of its own when there is anything to apply.
Status refreshSearchState(Conn& c);

}  // namespace tovana::storage
