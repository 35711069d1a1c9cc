#include "storage/audit_copy.h"

namespace tovana::storage {

namespace {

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

Status AuditCopy::readFrom(Conn& c, int64_t after) {
  TOVANA_ASSIGN(Stmt st, c.prepare("SELECT rowid, created_at, profile_id, actor_admin_id, action, entity_type "
                                   "FROM audit_entries WHERE rowid > ? ORDER BY rowid"));
  st.bind(1, after);
  for (;;) {
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return {};
    AuditKey k;
    k.rowid = st.int64(0);
    const std::string_view at = st.textView(1);
    k.createdAt = static_cast<uint32_t>(text_.size());
    k.createdLength = static_cast<uint32_t>(at.size());
    text_.append(at);
    k.profile = values_.intern(st.textView(2));
    k.actor = values_.intern(st.textView(3));
    k.action = values_.intern(st.textView(4));
    k.entityType = values_.intern(st.textView(5));
    keys_.push_back(k);
    lastRowid_ = k.rowid;
  }
}

Result<const AuditCopy*> loadAuditCopy(Conn& c) {
  TOVANA_ASSIGN(int64_t changes, c.queryInt("SELECT COALESCE(MAX(n), 0) FROM audit_changes"));
  TOVANA_ASSIGN(int64_t last, c.queryInt("SELECT COALESCE(MAX(rowid), 0) FROM audit_entries"));
  const bool inTransaction = sqlite3_get_autocommit(c.raw()) == 0;
  auto* copy = dynamic_cast<AuditCopy*>(c.auditCopy());
  if (copy == nullptr || copy->changes_ != changes || inTransaction || last < copy->lastRowid_) {
    auto fresh = std::make_unique<AuditCopy>();
    TOVANA_TRY(fresh->readFrom(c, 0));
    fresh->changes_ = inTransaction ? -1 : changes;
    copy = fresh.get();
    c.setAuditCopy(std::move(fresh));
    return copy;
  }
  if (last > copy->lastRowid_) TOVANA_TRY(copy->readFrom(c, copy->lastRowid_));
  return copy;
}

}  // namespace tovana::storage
