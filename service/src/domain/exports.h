// The workbooks the service hands out: the import template (a styled voter header sheet and an
// instructions sheet), the voter workbook of a filtered voter list, and an election's turnout.
// All are built in memory and returned as bytes.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "domain/elections.h"
#include "domain/queries.h"
#include "domain/voter_record.h"
#include "storage/local_context.h"
#include "storage/store.h"

namespace tovana::domain {

Result<std::string> VoterTemplate();
Result<std::string> VoterWorkbook(const std::vector<Voter>& voters);
// Every voter that matches the filters (page and page size ignored), in the voter list's order,
// read in one query before the workbook is built.
Result<std::string> ExportVoters(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                 const VoterFilters& filters);
Result<std::string> TurnoutWorkbook(const TurnoutSummary& summary);

}  // namespace tovana::domain
