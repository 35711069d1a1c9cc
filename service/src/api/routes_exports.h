// The workbook export routes: the voter list and a report (or an election's turnout) as XLSX
// workbooks under the filters of the query string.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "exportVoters" and "exportReport".
void registerExportRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
