// The rows of import jobs: the job and issue records with their JSON form, the end codes a job
// records, best-effort writes of issues and failures, the job list and one job with its issues,
// and the clean-up of jobs a stopped process left open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

inline constexpr const char* kImportInterrupted = "IMPORT_INTERRUPTED";
inline constexpr const char* kImportInternalError = "IMPORT_INTERNAL_ERROR";
// The disk filled while the job wrote: the voters written before stay, and the counters count them.
inline constexpr const char* kImportDiskFull = "IMPORT_DISK_FULL";

// Writes that record how a job ended run on a fresh, short context: the job's own may be over.
inline constexpr auto kFinalWriteTimeout = std::chrono::seconds(10);
// An issue's registration number is the cell as entered, which may be any text: it is cut to this.
inline constexpr size_t kMaxIssueRegnumBytes = 256;

struct ImportIssue {
  std::string ID;
  int64_t RowNumber = 0;
  std::string Regnum;
  std::string Field;     // "regnum" or "row"
  std::string Severity;  // "error" or "warning"
  std::string Message;
};

struct ImportJob {
  std::string ID;
  std::string Filename;
  std::string Mode;
  std::string Strategy;
  std::string Status;
  int64_t TotalRows = 0;
  int64_t ProcessedRows = 0;
  int64_t InsertedRows = 0;
  int64_t UpdatedRows = 0;
  int64_t SkippedRows = 0;
  int64_t FailedRows = 0;
  std::string ErrorCode;
  Instant StartedAt{};
  std::optional<Instant> CompletedAt;
  std::vector<ImportIssue> Issues;
};

nlohmann::ordered_json toJSON(const ImportIssue& issue);
// Leaves out "error_code" when empty, "completed_at" when absent and "issues" when empty.
nlohmann::ordered_json toJSON(const ImportJob& job);

// At most `limit` bytes of UTF-8 text, cut before a character, never inside one.
std::string_view cutText(std::string_view s, size_t limit);

// One issue row of the job inside the caller's transaction (the number cut to kMaxIssueRegnumBytes).
Status insertIssue(storage::Conn& c, std::string_view jobID, int64_t row, std::string_view regnum,
                   std::string_view field, std::string_view severity, std::string_view message);
// Ends the job "failed" with `errorCode` and its completion time.
Status markFailed(const Context& ctx, storage::Store& store, std::string_view jobID, std::string_view errorCode);

// Best-effort writes of the job (failures are ignored).
void addImportIssue(const Context& ctx, storage::Store& store, std::string_view jobID, int64_t rowNumber,
                    std::string_view regnum, std::string_view field, std::string_view severity,
                    std::string_view message);
void failImport(const Context& ctx, storage::Store& store, std::string_view jobID, std::string_view errorCode);

// The local profile's 100 latest jobs, without issues.
Result<std::vector<ImportJob>> ListImports(const Context& ctx, storage::Store& store);
// One job of the local profile with its first 500 issues by row number; "import was not found".
Result<ImportJob> GetImport(const Context& ctx, storage::Store& store, std::string_view jobID);

// Ends every job left "validating" or "processing" (its process stopped, or its store was closed
// under it) as "failed" with "IMPORT_INTERRUPTED". Run whenever the workspace store is installed.
Status failInterruptedImports(const Context& ctx, storage::Store& store);
// The same as a store-installed hook (for the Vault's hook list).
std::function<void(storage::StorePtr)> interruptedImportsHook();

extern const Sentinel errImportNotFound;  // "import was not found"

}  // namespace tovana::domain
