// Workbook imports (upload, job list, job reading), the workbooks handed out (import template,
// voter export, report and turnout exports), the grouped reports with their rows, and the audit
// trail. Workbooks are built whole in memory and sent with their exact length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/request.h"
#include "api/router.h"
#include "api/service.h"

namespace tovana::api {

// The upload's request body cap; the workbook inside may use up to 25 MiB of it, so a file just
// over that still reaches the workbook reader and gets its own message.
inline constexpr size_t kImportBodyLimit = 27'262'976;
inline constexpr const char* kXLSXContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// 200 with the workbook's type, an attachment disposition naming `filename`, its length and bytes.
void writeXLSX(Response& res, std::string_view filename, std::string bytes);

// Attaches "reportSummary", "reportRows", "listAudit", "importTemplate", "startImport",
// "listImports", "getImport", "exportVoters" and "exportReport". The import jobs they start are
// stopped and joined with the service's background work; every store the vault installs has
// the jobs that an earlier process left unfinished marked as interrupted.
void registerImportRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
