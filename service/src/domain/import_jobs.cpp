/*
 * Runs import jobs on their own threads and starts them. ImportJobs keeps one entry per thread in
 * a list guarded by mu_: start spawns the thread, acquireSlot and releaseSlot bound how many jobs
 * do their work at once, finished entries are joined and dropped on the next start or waitIdle,
 * and shutdown cancels and joins the rest. StartImport checks the request, writes the job row as
 * "validating", then hands the workbook to a job that waits for a slot before processing it.
 * readWorkbook reads an upload up to a byte limit.
 */
#include "domain/import_jobs.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVANA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVANA_ADDRESS_SANITIZER 1
#endif
#endif


#include <algorithm>
#include <chrono>
#include <memory>

#include "common/ids.h"
#include "common/os.h"
#include "common/log.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "domain/imports.h"
#include "storage/local_context.h"

namespace tovana::domain {

using storage::Conn;

namespace {

// Counted only once the job holds a slot: 1800 seconds.
constexpr auto kJobDeadline = std::chrono::seconds(1800);

// Keeps what follows the last forward or back slash, so "C:\in\voters.xlsx" gives "voters.xlsx"; a
// name with neither comes back whole.
std::string baseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// A limit of zero would let no job ever run, so it becomes 1.
ImportJobs::ImportJobs(size_t maxRunning) : maxRunning_(maxRunning == 0 ? 1 : maxRunning) {}

ImportJobs::~ImportJobs() { shutdown(); }

// The caller holds mu_. A done thread set its flag as its last step, so join only waits for it to
// exit; erasing list nodes leaves other entries where they are, which running threads need because
// they reach their entry through a pointer.
void ImportJobs::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers false once shutdown has begun. The entry is added before its thread starts, and the
// thread reaches it through ep, which stays valid because list elements never move.
bool ImportJobs::start(std::function<void(const Context&)> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shuttingDown_) return false;
  reapLocked();
  entries_.emplace_back();
  Entry& e = entries_.back();
  e.ctx = Context::background().withCancel();
  Entry* ep = &e;
  e.thread = std::thread([this, ep, task = std::move(task)]() {
    // The last boundary: nothing a job throws may end the service with the workspace open.
    try {
      task(ep->ctx);
    } catch (const std::bad_alloc&) {
      logError("import job ended by an internal error", {{"kind", "out of memory"}});
    } catch (...) {
      logError("import job ended by an internal error", {{"kind", "exception"}});
    }
    // A job's buffers are gone: hand the freed memory back rather than keep it resident. (The
    // address sanitizer's allocator replaces the one that trim would walk.)
#ifndef TOVANA_ADDRESS_SANITIZER
    os::releaseFreedMemory();
#endif
    // Set under mu_ after all other work, so reapLocked and waitIdle see it only when the thread
    // has nothing left to do.
    std::lock_guard<std::mutex> l(mu_);
    ep->done = true;
    cv_.notify_all();
  });
  return true;
}

// Answers false without taking a slot on shutdown or a done context; every true answer must be
// matched by one releaseSlot.
bool ImportJobs::acquireSlot(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Cancellation has no callback, so the wait wakes now and then to look at the context.
  while (running_ >= maxRunning_) {
    if (shuttingDown_ || ctx.done()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  // Checked again after the loop, so a job that found a free slot at once still stops when
  // cancelled.
  if (shuttingDown_ || ctx.done()) return false;
  ++running_;
  return true;
}

void ImportJobs::releaseSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_all();
}

// Waits until every entry, including those started during the wait, is done, then joins and drops
// them.
void ImportJobs::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] {
    for (const auto& e : entries_) {
      if (!e.done) return false;
    }
    return true;
  });
  reapLocked();
}

void ImportJobs::shutdown() {
  std::list<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    // Jobs waiting in acquireSlot notice this within one 200 ms wake.
    for (auto& e : entries_) e.ctx.cancel();
    cv_.notify_all();
  }
  // Threads take mu_ when they end, so they are joined without holding it.
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (entries_.empty()) break;
      t = std::move(entries_.front().thread);
      entries.splice(entries.end(), entries_, entries_.begin());
    }
    if (t.joinable()) t.join();
  }
}

Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::StorePtr& store,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              std::string_view workbook) {
  return StartImport(ctx, jobs, storage::WorkspaceTicket::fixed(store), filename, mode, strategy,
                     SecureBytes::fromString(workbook));
}

Result<ImportJob> StartImport(const Context& ctx, ImportJobs& jobs, const storage::WorkspaceTicket& ticket,
                              std::string_view filename, std::string_view mode, std::string_view strategy,
                              SecureBytes&& workbook) {
  // All request checks come before the store is touched; the extension is compared
  // case-insensitively, so "Voters.XLSX" passes and "voters.xls" does not.
  if (mode != "supplementary" && mode != "master") return Error("import mode must be supplementary or master");
  if (strategy != "skip" && strategy != "overwrite") return Error("duplicate strategy must be skip or overwrite");
  std::string base = baseName(filename);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || asciiLower(base.substr(dot)) != ".xlsx") return Error("select an XLSX workbook");
  if (workbook.empty()) return Error("the selected workbook is empty");
  TOVANA_ASSIGN(storage::StorePtr store, ticket.store(ctx));
  TOVANA_ASSIGN(storage::LocalContext lc, storage::loadLocalContext(ctx, *store));
  TOVANA_ASSIGN(std::string id, newID());
  Instant started = store->now();

  ImportJob job;
  job.ID = id;
  job.Filename = base;
  job.Mode = std::string(mode);
  job.Strategy = std::string(strategy);
  job.Status = "validating";
  job.StartedAt = started;
  // The row exists before the thread starts, so every later outcome can be written to it.
  TOVANA_TRY(store->withConn(ctx, [&](Conn& c) {
    return c.run(
        "INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'validating', ?)",
        id, lc.profileID, lc.adminID, job.Filename, job.Mode, job.Strategy, formatTimestamp(started));
  }));

  ImportTask task{id, lc.profileID, lc.adminID, job.Mode, job.Strategy};
  // Shared so that the task, which std::function copies, holds one buffer rather than a copy of
  // the bytes.
  auto bytes = std::make_shared<SecureBytes>(std::move(workbook));
  bool started_ok = jobs.start([ticket, task, bytes, &jobs](const Context& cancel) {
    // No slot means shutdown or cancellation, so the final write uses a fresh context with its own
    // timeout.
    if (!jobs.acquireSlot(cancel)) {
      bytes->wipe();
      Context fresh = Context::background().withTimeout(kFinalWriteTimeout);
      if (auto s = ticket.store(fresh); s.ok()) failImport(fresh, **s, task.jobID, kImportInterrupted);
      return;
    }
    ScopeExit slot([&jobs] { jobs.releaseSlot(); });
    // The deadline counts from when the job may run, not from its wait for a slot.
    Context jobCtx = cancel.withTimeout(kJobDeadline);
    processImport(jobCtx, ticket, task, *bytes);
    jobCtx.cancel();
  });
  // The job row is already written, so it is marked interrupted before refusing.
  if (!started_ok) {
    failImport(ctx, *store, id, kImportInterrupted);
    return Error("the service is stopping");
  }
  return job;
}

// Reads at most limit + 1 bytes; the extra byte tells an oversize upload from one exactly at the
// limit, e.g. limit 10 with 11 bytes available ends at size 11 and fails.
Result<SecureBytes> readWorkbook(std::istream& in, size_t limit) {
  SecureBytes out;
  const std::streamsize avail = in.rdbuf() != nullptr ? in.rdbuf()->in_avail() : 0;
  if (avail > 0) out.reserve(std::min(static_cast<size_t>(avail), limit + 1));
  char buf[64 * 1024];
  Status result;
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    in.read(buf, static_cast<std::streamsize>(want));
    std::streamsize n = in.gcount();
    out.append(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    if (in.bad()) {
      result = Error("cannot read the uploaded workbook");
      break;
    }
    // Bytes from a short final read were already appended above.
    if (n == 0 || in.eof()) break;
  }
  // The stack buffer held workbook bytes, so it is zeroed before returning.
  zeroBytes(buf, sizeof buf);
  if (result.ok() && out.size() > limit) result = Error("workbook exceeds the 25 MB limit");
  if (!result.ok()) return result.error();
  return out;
}

}  // namespace tovana::domain
