#include "domain/imports.h"

#include "storage/give_way.h"
#include "storage/search_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ids.h"
#include "common/log.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "domain/import_rows.h"
#include "domain/import_store.h"
#include "domain/voters.h"
#include "xlsx/reader.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

namespace {

// A job's last status write that fails for want of space (or a busy database) is repeated this
// often until it lands, while its workspace stays open.
constexpr auto kFinalWriteRetry = std::chrono::milliseconds(250);
// A write batch's bounds and the search copy's allowance are the storage's budget (give_way.h).
constexpr size_t kBatchRows = storage::kImportBatchRows;
constexpr size_t kCatchUpRows = storage::kImportCatchUpRows;
constexpr auto kBatchTime = storage::kImportBatchTime;
constexpr auto kLoneBatchTime = storage::kImportLoneBatchTime;
constexpr int64_t kCounterStep = 25;

// A job keeps at most this many issues from each pass. Each pass writes its issues in row order,
// so the issues a job shows (the lowest row numbers, at most 500) are always among those kept.
constexpr size_t kMaxPassIssues = 5000;

struct Counters {
  int64_t processed = 0, inserted = 0, updated = 0, skipped = 0, failed = 0;
  size_t issues = 0;  // issues of the write pass kept so far (not saved)
};

Status saveCounters(Conn& c, std::string_view jobID, const Counters& k) {
  return c.run(
      "UPDATE import_jobs SET processed_rows=?, inserted_rows=?, updated_rows=?, skipped_rows=?, failed_rows=? "
      "WHERE id=?",
      k.processed, k.inserted, k.updated, k.skipped, k.failed, jobID);
}

bool diskFull(const Error& e) { return e.is(storage::errSqlFull); }
// Failures that pass once space returns or the other writer is done.
bool passing(const Error& e) { return diskFull(e) || e.is(storage::errSqlBusy); }

struct PendingIssue {
  int64_t row;
  std::string regnum, field, severity, message;
};

// A validated row, packed: the text fields in one buffer, so a large workbook's rows cost about
// their text and not 21 separate strings each.
class PreparedRow {
 public:
  PreparedRow(int64_t rowNumber, const VoterInput& in, std::string_view normalized)
      : rowNumber(rowNumber), age_(in.Age) {
    size_t n = normalized.size();
    for (const auto& c : voterColumns) n += c.text != nullptr ? (in.*c.text).size() : 0;
    text_.reserve(n);
    for (size_t i = 0; i < voterColumns.size(); ++i) {
      if (voterColumns[i].text != nullptr) text_ += in.*voterColumns[i].text;
      ends_[i] = static_cast<uint32_t>(text_.size());
    }
    text_ += normalized;
    ends_[voterColumns.size()] = static_cast<uint32_t>(text_.size());
  }
  VoterInput input() const {
    VoterInput in;
    for (size_t i = 0; i < voterColumns.size(); ++i) {
      if (voterColumns[i].text != nullptr) in.*voterColumns[i].text = std::string(field(i));
    }
    in.Age = age_;
    return in;
  }
  // The registration number as entered (trimmed): the first column.
  std::string_view regnum() const { return field(0); }
  // normalizeRegnum of it.
  std::string_view normalized() const { return field(voterColumns.size()); }

  int64_t rowNumber;

 private:
  std::string_view field(size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  int64_t age_;
  std::array<uint32_t, voterColumns.size() + 1> ends_{};
  std::string text_;
};


// The part of one job that needs its state across the passes.
class ImportRun {
 public:
  ImportRun(const Context& ctx, const storage::WorkspaceTicket& ticket, storage::StorePtr store,
            const ImportTask& task)
      : ctx_(ctx), ticket_(ticket), store_(std::move(store)), task_(task) {}

  void run(SecureBytes& workbook);
  // Ends the job "failed" with `code` on a fresh context (the job's own may be over).
  void failFresh(std::string_view code) {
    Context c = Context::background().withTimeout(kFinalWriteTimeout);
    (void)withStore(c, [&](Store& s) { return markFailed(c, s, task_.jobID, code); });
  }

 private:
  void fail(std::string_view code) {
    if (ctx_.done()) return failFresh(code);
    settle([&](const Context& c, Store& s) { return markFailed(c, s, task_.jobID, code); });
  }
  // The job's last status write. While the disk stays full it is repeated until it lands, so the
  // job ends as it should once space returns, without a restart; the job gives up when its
  // workspace ends or the service stops, and the job's next start then ends it "interrupted".
  template <typename F>
  void settle(F&& write) {
    for (;;) {
      Context c = Context::background().withTimeout(kFinalWriteTimeout);
      Status r = withStore(c, [&](Store& s) { return write(c, s); });
      if (r.ok() || !passing(r.error())) return;
      for (auto waited = std::chrono::milliseconds(0); waited < kFinalWriteRetry;
           waited += std::chrono::milliseconds(25)) {
        if (stopped()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  void interrupted() {
    failImport(Context::background().withTimeout(kFinalWriteTimeout), *store_, task_.jobID, kImportInterrupted);
  }
  // The job's store after a backup closed the one it held: waits while the backup holds the
  // workspace and takes the reopened store. False when the workspace ended (lock, restore,
  // migration) or the job's context did.
  bool resume(const Context& ctx) {
    auto s = ticket_.store(ctx);
    if (!s.ok() || *s == store_) return false;
    store_ = *s;
    return true;
  }
  // Runs f(Store&) and, when a backup closed the store before f could lease it, once more with
  // the reopened store. A store closes only between leases, so f never ran half.
  template <typename F>
  auto withStore(const Context& ctx, F&& f) -> decltype(f(std::declval<Store&>())) {
    for (;;) {
      auto r = f(*store_);
      if (r.ok() || !r.error().is(storage::errDatabaseClosed) || !resume(ctx)) return r;
    }
  }
  bool stopped() const { return ctx_.done() || ticket_.ended(); }
  // Writes issues in transactions of a bounded size; best effort.
  void flushIssues(std::vector<PendingIssue>& issues);
  enum class BatchEnd { Done, Lost, Stopped, RowFailed };
  // Writes prepared rows from `next`, one batch; advances `next` past what was finished.
  BatchEnd writeBatch(size_t& next, size_t& lostAt, std::optional<Error>& lostError);
  // One batch, each row in a savepoint of its own only when `guarded`. Unguarded, a row that
  // fails undoes the whole batch (RowFailed) and leaves the counters to the caller.
  BatchEnd writeBatchRows(size_t& next, size_t& lostAt, std::optional<Error>& lostError, bool guarded);
  void writeRow(Conn& tx, const PreparedRow& row, std::optional<Error>& rowError, bool& lost);
  void failRows(size_t first, size_t last, const Error& why);

  const Context& ctx_;
  const storage::WorkspaceTicket& ticket_;
  storage::StorePtr store_;
  const ImportTask& task_;
  std::vector<PreparedRow> prepared_;
  std::array<bool, voterColumns.size()> present_{};
  Counters k_;
  // What the last commits cost per row they wrote, in milliseconds: without and with the sync.
  double commitMsPerRow_[2] = {0.05, 0.05};
  int64_t total_ = 0;
};

void ImportRun::flushIssues(std::vector<PendingIssue>& issues) {
  for (size_t i = 0; i < issues.size();) {
    size_t end = std::min(issues.size(), i + kBatchRows);
    (void)withStore(ctx_, [&](Store& s) {
      return s.transaction(ctx_, [&](Conn& tx) -> Status {
        for (size_t k = i; k < end; ++k) {
          const auto& is = issues[k];
          (void)insertIssue(tx, task_.jobID, is.row, is.regnum, is.field, is.severity, is.message);
        }
        return Status{};
      });
    });
    i = end;
  }
  issues.clear();
}

void ImportRun::writeRow(Conn& tx, const PreparedRow& row, std::optional<Error>& rowError, bool& lost) {
  const VoterInput input = row.input();
  const std::string& regnum = input.Regnum;
  const std::string_view normalized = row.normalized();
  auto failWith = [&](const Error& e) { rowError = e; };

  std::optional<std::string> voterID;
  {
    auto st = tx.prepare("SELECT id FROM voters WHERE profile_id=? AND regnum_normalized=?");
    Result<bool> found = st.ok() ? st->bindAll(task_.profileID, normalized).step() : Result<bool>(st.error());
    if (!found.ok()) {
      lost = !tx.inTransaction();
      rowError = Error("Tovana could not check this registration number.");
      return;
    }
    if (*found) voterID = st->text(0);
  }
  Instant now = store_->now();
  if (!voterID) {
    auto id = newID();
    if (!id.ok()) return failWith(id.error());
    if (auto s = insertVoter(tx, *id, task_.profileID, input, now); !s.ok()) return failWith(s.error());
    if (auto s = insertAudit(ctx_, tx, task_.profileID, task_.adminID, "voter.created", "voter", *id, kSourceImport,
                             {"all"}, "Voter record created", now);
        !s.ok()) {
      return failWith(s.error());
    }
    ++k_.inserted;
    return;
  }
  if (task_.strategy == "skip") {
    ++k_.skipped;
    if (k_.issues >= kMaxPassIssues) return;
    ++k_.issues;
    if (auto s = insertIssue(tx, task_.jobID, row.rowNumber, regnum, "regnum", "warning",
                             "Existing voter kept because Skip existing was selected.");
        !s.ok()) {
      lost = !tx.inTransaction();
    }
    return;
  }
  auto stored = getVoterTx(tx, task_.profileID, *voterID);
  if (!stored.ok()) return failWith(stored.error());
  // Columns the workbook does not name keep their stored values.
  VoterInput merged;
  static_cast<VoterFields&>(merged) = static_cast<const VoterFields&>(*stored);
  for (size_t i = 0; i < voterColumns.size(); ++i) {
    if (!present_[i]) continue;
    const VoterColumn& c = voterColumns[i];
    if (c.text != nullptr) {
      merged.*c.text = input.*c.text;
    } else {
      merged.*c.integer = input.*c.integer;
    }
  }
  std::vector<std::string> changed = changedVoterFields(*stored, merged);
  if (!changed.empty()) {
    if (auto s = updateVoterTx(tx, task_.profileID, *voterID, merged, now); !s.ok()) return failWith(s.error());
    if (auto s = insertAudit(ctx_, tx, task_.profileID, task_.adminID, "voter.updated", "voter", *voterID,
                             kSourceImport, std::move(changed), "Voter record updated", now);
        !s.ok()) {
      return failWith(s.error());
    }
  }
  ++k_.updated;
}

// A row's savepoint costs a copy of every page the row touches (eleven b-trees for a new voter
// and its audit entry), and rows almost never fail, so a batch is first written without them. A
// failing statement either changed nothing or took the whole transaction with it: only a row
// that fails after one of its statements has written needs its savepoint. So when any row of the
// batch fails, the batch is undone and written again with a savepoint for each row, which gives
// the same rows, issues and counters.
ImportRun::BatchEnd ImportRun::writeBatch(size_t& next, size_t& lostAt, std::optional<Error>& lostError) {
  const Counters before = k_;
  BatchEnd end = writeBatchRows(next, lostAt, lostError, false);
  if (end != BatchEnd::RowFailed) return end;
  k_ = before;
  return writeBatchRows(next, lostAt, lostError, true);
}

ImportRun::BatchEnd ImportRun::writeBatchRows(size_t& next, size_t& lostAt, std::optional<Error>& lostError,
                                                bool guarded) {
  auto lease = store_->lease(ctx_, true);
  if (!lease.ok()) {
    // A backup closed the store between two batches: go on with the reopened one.
    if (lease.error().is(storage::errDatabaseClosed) && resume(ctx_)) {
      return writeBatchRows(next, lostAt, lostError, guarded);
    }
    lostError = lease.error();
    return BatchEnd::Stopped;
  }
  Conn& c = lease->conn();
  // While no writer waits, a batch's commit does not sync the log: syncing every batch wrote each
  // index page touched out to the disk again and again (most of the write pass). The next synced
  // commit makes the batches durable with it, and the job's own end is one, so an answered
  // "completed" holds every row; a power cut before it loses at most the batches since the last
  // synced commit, with the counters they carried, and the job ends "IMPORT_INTERRUPTED" at the
  // next unlock as after any stop. A writer waiting now (a desk's mark) would pay for that sync
  // in its own commit: then the batch syncs, and its length allows for it. The level can change
  // only outside a transaction, so it comes back after the batch's commit or rollback.
  const bool synced = store_->writersWaiting() > 0;
  if (!synced) (void)c.exec("PRAGMA synchronous=NORMAL");
  ScopeExit syncedAgain([&c, synced] {
    if (!synced) (void)c.exec("PRAGMA synchronous=FULL");
  });
  double& commitMsPerRow = commitMsPerRow_[synced ? 1 : 0];
  auto batch = storage::SavepointBatch::begin(c, guarded);
  if (!batch.ok()) {
    lostError = batch.error();
    lostAt = next;
    return ctx_.done() ? BatchEnd::Stopped : BatchEnd::Lost;
  }
  auto started = std::chrono::steady_clock::now();
  size_t i = next;
  bool savedLast = false;
  auto lose = [&](const Error& e, size_t at) {
    // A full disk may show only as a transaction the engine rolled back.
    const bool full = c.lastFailureWasFull();
    batch->rollback();
    lostError = full ? storage::fullDiskError() : e;
    lostAt = at;
    return ctx_.done() ? BatchEnd::Stopped : BatchEnd::Lost;
  };
  const Error rolledBack("the write transaction was rolled back");
  for (; i < prepared_.size(); ++i) {
    if (i > next) {
      const double held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      const double commit = commitMsPerRow * static_cast<double>(i - next);
      // With nobody waiting, longer batches mean fewer commits; once somebody waits, the batch
      // ends in time for its commit.
      const double bound = static_cast<double>(store_->waitingForLease() > 0 ? kBatchTime.count() : kLoneBatchTime.count());
      if (i - next >= kBatchRows || held + commit >= bound) break;
    }
    const PreparedRow& row = prepared_[i];
    const auto written = batch->item([&]() -> Status {
      std::optional<Error> rowError;
      bool lost = false;  // the item's outcome tells it too
      writeRow(c, row, rowError, lost);
      return rowError ? Status(*rowError) : Status{};
    });
    if (written.lost) return lose(*written.lost, i);
    if (!written.own.ok()) {
      // A row whose statement the job's own end interrupted is not at fault: the whole batch is
      // undone and the job ends with the counters of the batches already committed.
      if (ctx_.done()) return lose(written.own.error(), i);
      if (!guarded) {
        batch->rollback();
        return BatchEnd::RowFailed;
      }
      // Only this row was undone; the batch goes on.
      ++k_.failed;
      if (k_.issues < kMaxPassIssues) {
        ++k_.issues;
        (void)insertIssue(c, task_.jobID, row.rowNumber, row.regnum(), "row", "error", written.own.error().text());
      }
      if (!c.inTransaction()) return lose(written.own.error(), i);
    }
    ++k_.processed;
    savedLast = k_.processed % kCounterStep == 0 || k_.processed == total_;
    if (savedLast) {
      (void)saveCounters(c, task_.jobID, k_);
      if (!c.inTransaction()) return lose(rolledBack, i);
    }
  }
  // The counters are committed with the rows they count, so they are exact after any interruption.
  if (!savedLast) {
    if (auto s = saveCounters(c, task_.jobID, k_); !s.ok() || !c.inTransaction()) {
      return lose(s.ok() ? rolledBack : s.error(), i - 1);
    }
  }
  // A failed commit names no row: every row of the batch was attempted.
  const auto committing = std::chrono::steady_clock::now();
  if (auto cm = batch->commit(); !cm.ok()) return lose(cm.error(), i - 1);
  const double commitMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - committing).count();
  commitMsPerRow = (commitMsPerRow + commitMs / static_cast<double>(std::max<size_t>(i - next, 1))) / 2;
  next = i;
  return BatchEnd::Done;
}

void ImportRun::failRows(size_t first, size_t last, const Error& why) {
  k_.failed += static_cast<int64_t>(last - first);
  k_.processed += static_cast<int64_t>(last - first);
  (void)withStore(ctx_, [&](Store& s) {
    return s.transaction(ctx_, [&](Conn& tx) -> Status {
      for (size_t i = first; i < last && k_.issues < kMaxPassIssues; ++i, ++k_.issues) {
        const PreparedRow& row = prepared_[i];
        (void)insertIssue(tx, task_.jobID, row.rowNumber, row.regnum(), "row", "error", why.text());
      }
      return saveCounters(tx, task_.jobID, k_);
    });
  });
}

// Rows are read in slices, each on a few threads: reading a row is pure, and what follows from
// the rows (duplicates, issues, counters) is still decided one row after another in sheet order.
constexpr size_t kReadSlice = 4096;
constexpr size_t kReadChunk = 256;

struct ReadRow {
  ImportedRow row;
  std::string normalized;  // of a row read without failure
};

// Reads data rows [first, first + count) into `out`.
void readRows(const xlsx::SheetRows& rows, const ColumnPositions& columns, const std::vector<size_t>& dataRows,
              size_t first, size_t count, std::vector<ReadRow>& out) {
  out.clear();
  out.resize(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t begin = next.fetch_add(kReadChunk);
      if (begin >= count) return;
      for (size_t k = begin; k < std::min(begin + kReadChunk, count); ++k) {
        ReadRow& o = out[k];
        o.row = importRow(rows.denseRow(dataRows[first + k]), columns);
        if (o.row.ok()) o.normalized = normalizeRegnum(o.row.input.Regnum);
      }
    }
  };
  const size_t helpers = std::min<size_t>(std::max(std::thread::hardware_concurrency(), 1u), 4) - 1;
  std::vector<std::exception_ptr> errors(helpers + 1);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back([&, h] {
        try {
          work();
        } catch (...) {
          errors[h + 1] = std::current_exception();
        }
      });
    } catch (...) {
      break;  // no thread to be had: the rows are read here
    }
  }
  try {
    work();
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void ImportRun::run(SecureBytes& workbook) {
  // Reading stops at once when the job is stopped, its deadline passes or the workspace ends.
  xlsx::ReadLimits limits;
  limits.cancelled = [this] { return stopped(); };
  std::optional<xlsx::Workbook> wb;
  {
    auto opened = xlsx::Workbook::open(workbook.view(), limits);
    if (!opened.ok()) {
      if (opened.error().is(xlsx::errReadCancelled)) return interrupted();
      return fail("INVALID_WORKBOOK");
    }
    wb.emplace(std::move(*opened));
  }
  const auto& sheets = wb->sheets();
  if (sheets.empty()) return fail("EMPTY_WORKBOOK");
  size_t chosen = 0;
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (!equalFold(sheets[i].name, "Instructions")) {
      chosen = i;
      break;
    }
  }
  std::optional<xlsx::SheetRows> rows;
  {
    auto r = wb->readSheet(chosen);
    if (!r.ok()) {
      if (r.error().is(xlsx::errReadCancelled)) return interrupted();
      return fail(r.error().is(xlsx::errWorkbookLimit) ? "INVALID_WORKBOOK" : "EMPTY_WORKBOOK");
    }
    rows = std::move(*r);
  }
  // Rows after the last non-empty one do not count; only rows with a stored cell are non-empty.
  if (rows->lastRowNumber() < 2) return fail("EMPTY_WORKBOOK");

  std::vector<std::string_view> header;
  size_t firstData = 0;
  if (rows->size() > 0 && rows->rowNumber(0) == 1) {
    header = rows->denseRow(0);
    firstData = 1;
  }
  HeaderMap headers = buildHeaderMap(header);
  if (headers.find("regnum") == headers.end()) {
    (void)withStore(ctx_, [&](Store& s) {
      return s.withConn(ctx_, [&](Conn& c) {
        return insertIssue(c, task_.jobID, 1, "", "regnum", "error", "The regnum column is required.");
      });
    });
    return fail("MISSING_COLUMNS");
  }
  const ColumnPositions columns = columnPositions(headers);
  for (size_t i = 0; i < voterColumns.size(); ++i) present_[i] = columns[i] != kNoColumn;

  std::vector<size_t> dataRows;
  for (size_t i = firstData; i < rows->size(); ++i) {
    for (std::string_view cell : rows->denseRow(i)) {
      if (!trim(cell).empty()) {
        dataRows.push_back(i);
        break;
      }
    }
  }
  total_ = static_cast<int64_t>(dataRows.size());
  (void)withStore(ctx_, [&](Store& s) {
    return s.withConn(ctx_, [&](Conn& c) {
      return c.run("UPDATE import_jobs SET total_rows=? WHERE id=?", total_, task_.jobID);
    });
  });
  if (total_ == 0) return fail("EMPTY_WORKBOOK");

  // Validation pass: every row is read before the first voter is written.
  std::vector<PendingIssue> issues;
  std::unordered_map<std::string, int64_t> seen;
  seen.reserve(dataRows.size());
  prepared_.reserve(dataRows.size());
  std::vector<ReadRow> slice;
  for (size_t n = 0; n < dataRows.size(); ++n) {
    const size_t k = n % kReadSlice;
    if (k == 0) {
      if (stopped()) return interrupted();
      readRows(*rows, columns, dataRows, n, std::min(kReadSlice, dataRows.size() - n), slice);
    }
    auto r = static_cast<int64_t>(rows->rowNumber(dataRows[n]));
    ImportedRow& row = slice[k].row;
    if (!row.ok()) {
      if (issues.size() < kMaxPassIssues) {
        issues.push_back({r, std::string(cutText(row.input.Regnum, kMaxIssueRegnumBytes)), "row", "error",
                          row.error->text()});
      }
      ++k_.failed;
      continue;
    }
    auto [it, inserted] = seen.emplace(std::move(slice[k].normalized), r);
    if (!inserted) {
      if (issues.size() < kMaxPassIssues) {
        issues.push_back({r, std::string(cutText(row.input.Regnum, kMaxIssueRegnumBytes)), "regnum", "error",
                          fmt::format("Duplicate registration number in this workbook; first seen on row {}.",
                                      it->second)});
      }
      ++k_.failed;
      continue;
    }
    prepared_.emplace_back(r, row.input, it->first);
  }
  // The rows are held as prepared inputs now; the parsed sheet and the package go.
  rows.reset();
  wb.reset();
  seen = {};
  flushIssues(issues);
  if (stopped()) return interrupted();

  k_.processed = k_.failed;
  (void)withStore(ctx_, [&](Store& s) {
    return s.withConn(ctx_, [&](Conn& c) -> Status {
      TOVANA_TRY(c.run("UPDATE import_jobs SET status='processing' WHERE id=?", task_.jobID));
      return saveCounters(c, task_.jobID, k_);
    });
  });

  // Write pass. A batch the engine rolled back as a whole (disk full, I/O error, out of memory)
  // is redone once from its saved counters; if it is lost again, the row at which it was lost is
  // counted as failed, so counters never report rows that were not stored.
  size_t next = 0, caughtUp = 0;
  // The search copy, when one is kept, reads the written voters again in short steps now and then
  // and at the end, so that no read or mark after the import has them all to read at once.
  auto catchUp = [&] {
    (void)withStore(ctx_, [&](Store& s) { return storage::catchUpSearchCopy(ctx_, s, false); });
    caughtUp = next;
  };
  while (next < prepared_.size()) {
    if (stopped()) return interrupted();
    if (next - caughtUp >= kCatchUpRows) catchUp();
    Counters before = k_;
    size_t lostAt = next;
    std::optional<Error> lostError;  // set by a batch that ends Lost or Stopped
    BatchEnd end = writeBatch(next, lostAt, lostError);
    if (end == BatchEnd::Lost) {
      k_ = before;
      end = writeBatch(next, lostAt, lostError);
      if (end == BatchEnd::Lost) {
        k_ = before;
        logError("import batch lost", {{"error", lostError->text()}});
        // No later batch can be stored either: the job ends with the counters committed with
        // the voters written so far.
        if (diskFull(*lostError)) return fail(kImportDiskFull);
        // The rows the lost batch attempted are counted as failed.
        size_t last = std::min(lostAt + 1, prepared_.size());
        failRows(next, last, *lostError);
        next = last;
        continue;
      }
    }
    if (end == BatchEnd::Stopped) {
      k_ = before;
      return interrupted();
    }
  }

  catchUp();
  Instant done = store_->now();
  std::string doneText = formatTimestamp(done);
  std::string status = k_.failed == 0 ? "completed" : "completed_with_errors";
  settle([&](const Context& ctx, Store& s) {
    return s.withConn(ctx, [&](Conn& c) {
      return c.run(
          "UPDATE import_jobs SET status=?, processed_rows=?, inserted_rows=?, updated_rows=?, skipped_rows=?, "
          "failed_rows=?, completed_at=? WHERE id=?",
          status, k_.processed, k_.inserted, k_.updated, k_.skipped, k_.failed, doneText, task_.jobID);
    });
  });
  (void)withStore(ctx_, [&](Store& s) {
    return s.transaction(ctx_, [&](Conn& tx) {
      return insertAudit(ctx_, tx, task_.profileID, task_.adminID, "import.completed", "import", task_.jobID,
                         kSourceImport, {"voters"},
                         fmt::format("{} import completed: {} inserted, {} updated, {} skipped, {} failed",
                                     task_.mode, k_.inserted, k_.updated, k_.skipped, k_.failed),
                         done);
    });
  });
}

}  // namespace

void processImport(const Context& ctx, const storage::WorkspaceTicket& ticket, const ImportTask& task,
                   SecureBytes& workbook) {
  auto store = ticket.store(ctx);
  if (store.ok()) {
    ImportRun run(ctx, ticket, *store, task);
    // The job's catch boundary: an allocation failure or any other exception ends this job, not
    // the service. The log names the kind only: an exception's text may quote a voter's data.
    const char* kind = nullptr;
    try {
      run.run(workbook);
    } catch (const std::bad_alloc&) {
      kind = "out of memory";
    } catch (...) {
      kind = "exception";
    }
    if (kind != nullptr) {
      logError("import job ended by an internal error", {{"job", task.jobID}, {"kind", kind}});
      try {
        run.failFresh(kImportInternalError);
      } catch (...) {
        logError("import job could not record its end", {{"job", task.jobID}});
      }
    }
  }
  workbook.wipe();
}

}  // namespace tovana::domain
