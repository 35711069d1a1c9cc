/*
 * Keeps, for each connection, an in-memory copy of the audit trail's sort and filter keys, and
 * keeps it current. ensureAuditChanges creates a one-row counter that triggers raise on every
 * update or delete of an audit entry. loadAuditCopy compares that counter and the highest rowid
 * with the copy's own: it either rebuilds the copy from rowid 0 or reads only the rows past
 * lastRowid_. catchUpAuditCopy does the same work in steps run by catchUpInSteps, each covering at
 * most kAuditStepRowids rowids. auditSnapshotCurrent compares a snapshot's counter with the stored
 * one, and copy ids from a process-wide counter tie a snapshot to its copy.
 */
#include "storage/audit_copy.h"

#include <algorithm>
#include <atomic>

#include "storage/catch_up.h"
#include "storage/give_way.h"
#include "storage/store.h"

namespace tovana::storage {

namespace {

// The INSERT adds the single counter row only while the table is empty, so running this again
// keeps the count. Inserts are not counted, because new rows are found by rowid instead.
constexpr const char* kCreate = R"SQL(
CREATE TABLE IF NOT EXISTS audit_changes (
  n INTEGER NOT NULL
);
INSERT INTO audit_changes(n) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM audit_changes);
CREATE TRIGGER IF NOT EXISTS audit_entry_updated AFTER UPDATE ON audit_entries BEGIN
  UPDATE audit_changes SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS audit_entry_deleted AFTER DELETE ON audit_entries BEGIN
  UPDATE audit_changes SET n = n + 1;
END;
)SQL";

}  // namespace

Status ensureAuditChanges(Conn& c) { return c.exec(kCreate); }

namespace {

constexpr size_t kChunkEntries = 4096;
std::atomic<uint64_t> gCopies{0};

}  // namespace

// The counter is incremented before use, so ids start at 1 and a default AuditSnapshot, whose copy
// is 0, never matches a copy.
AuditCopy::AuditCopy() : id_(++gCopies) {}

Status AuditCopy::readFrom(Conn& c, int64_t after, int64_t upTo) {
  // A chunk that a listing may still hold is never changed: a last chunk with room is copied.
  std::shared_ptr<AuditChunk> tail;
  if (!chunks_.empty() && chunks_.back()->keys.size() < kChunkEntries) {
    // Any snapshot that already holds the old chunk keeps it unchanged; only the copy goes on
    // filling the duplicate.
    tail = std::make_shared<AuditChunk>(*chunks_.back());
    chunks_.pop_back();
  }
  Status s = [&]() -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT rowid, created_at, profile_id, actor_admin_id, action, entity_type "
                                     "FROM audit_entries WHERE rowid > ? AND rowid <= ? ORDER BY rowid"));
    st.bindAll(after, upTo);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return {};
      if (!tail || tail->keys.size() == kChunkEntries) {
        if (tail) chunks_.push_back(std::move(tail));
        tail = std::make_shared<AuditChunk>();
        tail->keys.reserve(kChunkEntries);
      }
      AuditKey k;
      k.rowid = st.int64(0);
      const std::string_view at = st.textView(1);
      // The offset is taken before the append. For example, after two 20-byte timestamps the third
      // starts at 40.
      k.createdAt = static_cast<uint32_t>(tail->text.size());
      k.createdLength = static_cast<uint32_t>(at.size());
      tail->text.append(at);
      k.profile = values_.intern(st.textView(2));
      k.actor = values_.intern(st.textView(3));
      k.action = values_.intern(st.textView(4));
      k.entityType = values_.intern(st.textView(5));
      tail->keys.push_back(k);
      lastRowid_ = k.rowid;
    }
  }();
  // This also runs when a step fails, so rows read before the failure stay in the copy and
  // lastRowid_ already counts them.
  if (tail && !tail->keys.empty()) chunks_.push_back(std::move(tail));
  return s;
}

Result<const AuditCopy*> loadAuditCopy(Conn& c) {
  TOVANA_ASSIGN(int64_t changes, c.queryInt("SELECT COALESCE(MAX(n), 0) FROM audit_changes"));
  TOVANA_ASSIGN(int64_t last, c.queryInt("SELECT COALESCE(MAX(rowid), 0) FROM audit_entries"));
  const bool inTransaction = c.inTransaction();
  auto* copy = dynamic_cast<AuditCopy*>(c.copy(Conn::kAuditCopy));
  // A highest rowid below the copy's means rows the copy holds are gone. A copy built inside a
  // transaction gets changes_ -1, which no counter equals, so the next call outside it rebuilds
  // the copy.
  if (copy == nullptr || copy->changes_ != changes || inTransaction || last < copy->lastRowid_) {
    auto fresh = std::make_unique<AuditCopy>();
    TOVANA_TRY(fresh->readFrom(c, 0));
    fresh->changes_ = inTransaction ? -1 : changes;
    copy = fresh.get();
    c.setCopy(Conn::kAuditCopy, std::move(fresh));
    return copy;
  }
  if (last > copy->lastRowid_) TOVANA_TRY(copy->readFrom(c, copy->lastRowid_));
  return copy;
}

Status catchUpAuditCopy(const Context& ctx, Store& store) {
  AuditCopy* copy = nullptr;
  int64_t last = 0;
  return catchUpInSteps(ctx, store, {
      [&](Conn& c) -> Result<bool> {
        TOVANA_ASSIGN(int64_t changes, c.queryInt("SELECT COALESCE(MAX(n), 0) FROM audit_changes"));
        TOVANA_ASSIGN(last, c.queryInt("SELECT COALESCE(MAX(rowid), 0) FROM audit_entries"));
        copy = dynamic_cast<AuditCopy*>(c.copy(Conn::kAuditCopy));
        if (copy == nullptr || copy->changes_ != changes || last < copy->lastRowid_) {
          auto fresh = std::make_unique<AuditCopy>();
          fresh->changes_ = changes;
          copy = fresh.get();
          c.setCopy(Conn::kAuditCopy, std::move(fresh));
        }
        return true;
      },
      [&](Conn& c) -> Result<bool> {
        if (copy->lastRowid_ >= last) return true;
        const int64_t from = copy->lastRowid_;
        TOVANA_TRY(copy->readFrom(c, from, std::min(last, from + kAuditStepRowids)));
        // A step that found no entry below `last` moves on past the gap.
        if (copy->lastRowid_ == from) copy->lastRowid_ = std::min(last, from + kAuditStepRowids);
        return false;
      },
      [](Conn& c) { c.setCopy(Conn::kAuditCopy, nullptr); },
  });
}

Result<bool> auditSnapshotCurrent(Conn& c, const AuditSnapshot& s) {
  const auto* copy = dynamic_cast<const AuditCopy*>(c.copy(Conn::kAuditCopy));
  // A changes of -1 marks a snapshot taken inside a transaction, and such a snapshot is never
  // reported current.
  if (s.changes < 0 || copy == nullptr || copy->id_ != s.copy) return false;
  TOVANA_ASSIGN(int64_t changes, c.queryInt("SELECT COALESCE(MAX(n), 0) FROM audit_changes"));
  return changes == s.changes;
}

}  // namespace tovana::storage
