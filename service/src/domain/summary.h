// The workspace overview: the counts of active voters, polling areas, zones and elections, with
// the active election.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "domain/elections.h"
#include "storage/local_context.h"
#include "storage/store.h"

namespace tovana::domain {

struct WorkspaceSummary {
  int64_t Voters = 0;
  int64_t PollingAreas = 0;
  int64_t Zones = 0;
  int64_t Elections = 0;
  std::optional<Election> ActiveElection;  // left out of the JSON when absent
};

Result<WorkspaceSummary> GetWorkspaceSummary(const Context& ctx, storage::Store& store,
                                             const storage::LocalContext& lc);

nlohmann::ordered_json toJSON(const WorkspaceSummary& s);

}  // namespace tovana::domain
