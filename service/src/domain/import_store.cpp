/*
 * Reads and writes the import_jobs and import_issues tables of one store and gives jobs and issues
 * their JSON form. Failure and issue writes exist as Status-returning calls for callers that
 * handle errors and as best-effort wrappers that drop them. Reads are limited to the profile that
 * loadLocalContext reports. failInterruptedImports and its hook close jobs still left in
 * validating or processing.
 */
#include "domain/import_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/log.h"
#include "storage/local_context.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const Sentinel errImportNotFound{"import was not found"};

namespace {

// This column order is the order in which scanImportJob reads the columns by index; a change to
// one needs the same change to the other.
const char* kJobColumns =
    "id, filename, mode, strategy, status, total_rows, processed_rows, inserted_rows, updated_rows, "
    "skipped_rows, failed_rows, error_code, started_at, completed_at";

// A timestamp that does not parse becomes the zero Instant rather than an error.
Instant parseInstantOrZero(std::string_view text) {
  auto t = parseTimestamp(text);
  return t ? *t : Instant{};
}

Result<ImportJob> scanImportJob(const Stmt& st) {
  ImportJob j;
  j.ID = st.text(0);
  j.Filename = st.text(1);
  j.Mode = st.text(2);
  j.Strategy = st.text(3);
  j.Status = st.text(4);
  j.TotalRows = st.int64(5);
  j.ProcessedRows = st.int64(6);
  j.InsertedRows = st.int64(7);
  j.UpdatedRows = st.int64(8);
  j.SkippedRows = st.int64(9);
  j.FailedRows = st.int64(10);
  j.ErrorCode = st.text(11);
  j.StartedAt = parseInstantOrZero(st.textView(12));
  // An empty completed_at leaves CompletedAt unset rather than parsing to the zero Instant.
  std::string completed = st.text(13);
  if (!completed.empty()) j.CompletedAt = parseInstantOrZero(completed);
  return j;
}

}  // namespace

// At most `limit` bytes of UTF-8 text, cut before a character, never inside one.
std::string_view cutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) from the byte at `limit`. With limit 5 and
  // a two-byte character in bytes 4 and 5, s[5] is a continuation byte, so only 4 bytes are kept.
  // If s[limit] starts a character, exactly `limit` bytes are kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

Status insertIssue(Conn& c, std::string_view jobID, int64_t row, std::string_view regnum, std::string_view field,
                   std::string_view severity, std::string_view message) {
  // A failing newID returns its error before any SQL runs.
  TOVANA_ASSIGN(std::string id, newID());
  return c.run(
      "INSERT INTO import_issues (id, import_job_id, row_number, regnum, field, severity, message) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, jobID, row, cutText(regnum, kMaxIssueRegnumBytes), field, severity, message);
}

Status markFailed(const Context& ctx, Store& store, std::string_view jobID, std::string_view errorCode) {
  std::string now = store.nowText();
  return store.withConn(ctx, [&](Conn& c) {
    return c.run("UPDATE import_jobs SET status='failed', error_code=?, completed_at=? WHERE id=?", errorCode, now,
                 jobID);
  });
}

// ordered_json keeps insertion order, so the keys appear in the order written here.
nlohmann::ordered_json toJSON(const ImportIssue& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = i.ID;
  j["row_number"] = i.RowNumber;
  j["regnum"] = i.Regnum;
  j["field"] = i.Field;
  j["severity"] = i.Severity;
  j["message"] = i.Message;
  return j;
}

nlohmann::ordered_json toJSON(const ImportJob& job) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = job.ID;
  j["filename"] = job.Filename;
  j["mode"] = job.Mode;
  j["strategy"] = job.Strategy;
  j["status"] = job.Status;
  j["total_rows"] = job.TotalRows;
  j["processed_rows"] = job.ProcessedRows;
  j["inserted_rows"] = job.InsertedRows;
  j["updated_rows"] = job.UpdatedRows;
  j["skipped_rows"] = job.SkippedRows;
  j["failed_rows"] = job.FailedRows;
  if (!job.ErrorCode.empty()) j["error_code"] = job.ErrorCode;
  j["started_at"] = formatTimestamp(job.StartedAt);
  if (job.CompletedAt) j["completed_at"] = formatTimestamp(*job.CompletedAt);
  if (!job.Issues.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& i : job.Issues) list.push_back(toJSON(i));
    j["issues"] = std::move(list);
  }
  return j;
}

void addImportIssue(const Context& ctx, Store& store, std::string_view jobID, int64_t rowNumber,
                    std::string_view regnum, std::string_view field, std::string_view severity,
                    std::string_view message) {
  (void)store.withConn(ctx, [&](Conn& c) { return insertIssue(c, jobID, rowNumber, regnum, field, severity, message); });
}

void failImport(const Context& ctx, Store& store, std::string_view jobID, std::string_view errorCode) {
  (void)markFailed(ctx, store, jobID, errorCode);
}

Result<std::vector<ImportJob>> ListImports(const Context& ctx, Store& store) {
  // The local profile is looked up first; a failure there is returned and no query runs.
  TOVANA_ASSIGN(storage::LocalContext lc, storage::loadLocalContext(ctx, store));
  return store.withConn(ctx, [&](Conn& c) -> Result<std::vector<ImportJob>> {
    // started_at DESC, then id DESC, gives a fixed order even when two jobs share a start time.
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format(
                               "SELECT {} FROM import_jobs WHERE profile_id=? ORDER BY started_at DESC, id DESC LIMIT 100",
                               kJobColumns)));
    st.bind(1, lc.profileID);
    std::vector<ImportJob> out;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      TOVANA_ASSIGN(ImportJob j, scanImportJob(st));
      out.push_back(std::move(j));
    }
    return out;
  });
}

Result<ImportJob> GetImport(const Context& ctx, Store& store, std::string_view jobID) {
  TOVANA_ASSIGN(storage::LocalContext lc, storage::loadLocalContext(ctx, store));
  return store.withConn(ctx, [&](Conn& c) -> Result<ImportJob> {
    ImportJob job;
    {
      // Every failure while finding the job, including a failed prepare or step, is reported as
      // not found; only the issue query below returns its own errors.
      auto st = c.prepare(fmt::format("SELECT {} FROM import_jobs WHERE id=? AND profile_id=?", kJobColumns));
      if (!st.ok()) return Error(errImportNotFound);
      st->bindAll(jobID, lc.profileID);
      auto row = st->step();
      if (!row.ok() || !*row) return Error(errImportNotFound);
      auto j = scanImportJob(*st);
      if (!j.ok()) return Error(errImportNotFound);
      job = std::move(*j);
    }
    // Issues are not filtered by profile here, because the lookup above already required the job
    // to belong to the local profile.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, row_number, regnum, field, severity, message FROM import_issues "
                                     "WHERE import_job_id=? ORDER BY row_number ASC LIMIT 500"));
    st.bind(1, jobID);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      job.Issues.push_back({st.text(0), st.int64(1), st.text(2), st.text(3), st.text(4), st.text(5)});
    }
    return job;
  });
}

Status failInterruptedImports(const Context& ctx, Store& store) {
  // Unlike the reads, this update covers every profile in the store.
  std::string now = store.nowText();
  return store.withConn(ctx, [&](Conn& c) {
    return c.run(
        "UPDATE import_jobs SET status='failed', error_code=?, completed_at=? "
        "WHERE status IN ('validating', 'processing')",
        kImportInterrupted, now);
  });
}

std::function<void(storage::StorePtr)> interruptedImportsHook() {
  return [](storage::StorePtr store) {
    // A null store is skipped.
    if (!store) return;
    // Runs on a fresh background context bounded by kFinalWriteTimeout; because the hook returns
    // nothing, a failure is only logged.
    auto st = failInterruptedImports(Context::background().withTimeout(kFinalWriteTimeout), *store);
    if (!st.ok()) logError("interrupted imports were not closed", {{"error", st.error().text()}});
  };
}

}  // namespace tovana::domain
