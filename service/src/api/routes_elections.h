// Election desk routes: the election list, a new election, its status (draft, active, closed),
// its turnout, and marking a voter as having voted or correcting that mark. Thin layers over one
// domain operation each.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "listElections", "createElection", "setElectionStatus", "turnout", "markVoter" and
// "unmarkVoter".
void registerElectionRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
