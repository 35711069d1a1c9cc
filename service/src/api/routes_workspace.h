// Workspace access routes: the readiness probe, the bootstrap answer, first-run set-up, sign-in
// and lock. Thin layers over the Vault that map its failures to statuses, codes and messages.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "ready", "bootstrap", "setup", "unlock" and "lock".
void registerWorkspaceRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
