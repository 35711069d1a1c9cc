// Voter register and workspace summary routes: thin layers that read the query, path values or
// JSON body, call one domain operation and map its outcome to a status and code.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "listVoters", "createVoter", "voterOptions", "getVoter", "updateVoter" and
// "workspaceSummary".
void registerVoterRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
