// The audit trail route: one page of audit entries under the action, actor, entity type and
// date-range filters of the query string.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "listAudit".
void registerAuditRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
