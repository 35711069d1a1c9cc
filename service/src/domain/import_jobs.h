// Starting imports: the upload read into one wiping buffer, the request checks and the job row
// written at once, and the tracker that runs each job on its own thread, at most a few at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <istream>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "domain/import_store.h"
#include "storage/store.h"
#include "storage/workspace.h"

namespace tovana::domain {

inline constexpr size_t kWorkbookUploadLimit = 26'214'400;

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

// Checks the request, writes the job row ("validating") and starts the job; answers at once. The
// job takes the workbook's buffer and follows the workspace of `ticket` through backups.
Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::WorkspaceTicket& ticket,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              SecureBytes&& workbook);
// The same on one store, with a copy of the bytes (tests, tools).
Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::StorePtr& store,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              std::string_view workbook);

// Reads an upload of at most `limit` bytes ("workbook exceeds the 25 MB limit" beyond) into one
// wiping buffer, sized once from what the stream says it holds.
Result<SecureBytes> readWorkbook(std::istream& in, size_t limit);

}  // namespace tovana::domain
