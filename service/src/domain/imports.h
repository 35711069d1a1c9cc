// Workbook imports: the upload is checked and recorded as a job at once, then a tracked background
// job validates every row, writes the valid ones in batches, keeps its counters and issues in the
// job's rows, and ends with a final status and one audit entry. Also the job list and job reading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/store.h"
#include "storage/workspace.h"

namespace tovana::domain {

inline constexpr size_t kWorkbookUploadLimit = 26'214'400;
inline constexpr const char* kImportInterrupted = "IMPORT_INTERRUPTED";
inline constexpr const char* kImportInternalError = "IMPORT_INTERNAL_ERROR";
// The disk filled while the job wrote: the voters written before stay, and the counters count them.
inline constexpr const char* kImportDiskFull = "IMPORT_DISK_FULL";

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

// Runs import jobs, each on its own thread with its own cancellation; at most `maxRunning` process
// at once and later ones wait (still "validating"). shutdown() cancels and joins every thread.
class ImportJobs {
 public:
  explicit ImportJobs(size_t maxRunning = 2);
  ~ImportJobs();
  ImportJobs(const ImportJobs&) = delete;
  ImportJobs& operator=(const ImportJobs&) = delete;

  // Cancels all jobs and waits for their threads. Later starts are refused.
  void shutdown();
  // Waits until every started job has ended (tests, benchmarks).
  void waitIdle();

  // Starts task(ctx) on a new thread; the context is cancelled by shutdown(). False after shutdown.
  bool start(std::function<void(const Context&)> task);
  // Waits for a processing slot; false when the context ends first.
  bool acquireSlot(const Context& ctx);
  void releaseSlot();

 private:
  struct Entry {
    std::thread thread;
    Context ctx;
    bool done = false;
  };
  void reapLocked();

  const size_t maxRunning_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
  size_t running_ = 0;
  bool shuttingDown_ = false;
};

struct ImportTask {
  std::string jobID;
  std::string profileID;
  std::string adminID;
  std::string mode;
  std::string strategy;
};

// Checks the request, writes the job row ("validating") and starts the job; answers at once. The
// job takes the workbook's buffer and follows the workspace of `ticket` through backups.
Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::WorkspaceTicket& ticket,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              SecureBytes&& workbook);
// The same on one store, with a copy of the bytes (tests, tools).
Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::StorePtr& store,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              std::string_view workbook);

// The job itself. Reports only through the job's rows; wipes `workbook` before it returns. An
// exception inside ends the job "failed" with IMPORT_INTERNAL_ERROR.
void processImport(const Context& ctx, const storage::WorkspaceTicket& ticket, const ImportTask& task,
                   SecureBytes& workbook);

// Best-effort writes of the job (failures are ignored).
void addImportIssue(const Context& ctx, storage::Store& store, std::string_view jobID, int64_t rowNumber,
                    std::string_view regnum, std::string_view field, std::string_view severity,
                    std::string_view message);
void failImport(const Context& ctx, storage::Store& store, std::string_view jobID, std::string_view errorCode);

// The local profile's 100 latest jobs, without issues.
Result<std::vector<ImportJob>> ListImports(const Context& ctx, storage::Store& store);
// One job of the local profile with its first 500 issues by row number; "import was not found".
Result<ImportJob> GetImport(const Context& ctx, storage::Store& store, std::string_view jobID);

// Reads an upload of at most `limit` bytes ("workbook exceeds the 25 MB limit" beyond) into one
// wiping buffer, sized once from what the stream says it holds.
Result<SecureBytes> readWorkbook(std::istream& in, size_t limit);

// Ends every job left "validating" or "processing" (its process stopped, or its store was closed
// under it) as "failed" with "IMPORT_INTERRUPTED". Run whenever the workspace store is installed.
Status failInterruptedImports(const Context& ctx, storage::Store& store);
// The same as a store-installed hook (for the Vault's hook list).
std::function<void(storage::StorePtr)> interruptedImportsHook();

extern const Sentinel errImportNotFound;  // "import was not found"

}  // namespace tovana::domain
