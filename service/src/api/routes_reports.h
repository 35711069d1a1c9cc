// The grouped report routes: a report's groups and totals, and the rows behind it (the voter
// list under the same filters, or the election's turnout). A bad type or filter is 400
// "INVALID_REPORT" with the domain's text.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "reportSummary" and "reportRows".
void registerReportRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
