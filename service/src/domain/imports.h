// One import job's run: it reads the workbook, validates every row before the first voter is
// written (the validation pass), writes the valid rows in short batches (the write pass), keeps
// its counters and issues in the job's rows, and ends with a final status and one audit entry.
#pragma once

#include <string>

#include "common/context.h"
#include "common/secure_bytes.h"
#include "storage/workspace.h"

namespace tovana::domain {

struct ImportTask {
  std::string jobID;
  std::string profileID;
  std::string adminID;
  std::string mode;
  std::string strategy;
};

// The job itself. Reports only through the job's rows; wipes `workbook` before it returns. An
// exception inside ends the job "failed" with IMPORT_INTERNAL_ERROR.
void processImport(const Context& ctx, const storage::WorkspaceTicket& ticket, const ImportTask& task,
                   SecureBytes& workbook);

}  // namespace tovana::domain
