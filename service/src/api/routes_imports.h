// Workbook import routes: the import template, the upload that starts an import job, the job
// list and one job. The import jobs they start are stopped and joined with the service's
// background work.
#pragma once

#include <cstddef>

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// The upload's request body cap; the workbook inside may use up to 25 MiB of it, so a file just
// over that still reaches the workbook reader and gets its own message.
inline constexpr size_t kImportBodyLimit = 27'262'976;

// Attaches "importTemplate", "startImport", "listImports" and "getImport". Every store the vault
// installs has the jobs that an earlier process left unfinished marked as interrupted.
void registerImportRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
