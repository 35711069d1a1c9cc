// The connection's in-memory copy of what the audit listing filters and orders by, so that a
// filtered listing of a long trail reads neither the entries' texts nor their encrypted pages.
// Entries are only ever added (by rowid, past the last one read) or removed with their profile:
// triggers count every update or removal, and a count that moved reloads the copy. The copy is
// kept in chunks that never change once made, so that a listing can take them under the lease and
// walk them after letting the connection go.
#pragma once

#include <cstdint>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/sql.h"
#include "storage/text_values.h"

namespace tovana::storage {

class Store;

struct AuditKey {
  int64_t rowid = 0;
  uint32_t createdAt = 0, createdLength = 0;  // created_at, in its chunk's text
  // profile_id, actor_admin_id, action and entity_type as indexes into AuditCopy::values().
  uint32_t profile = 0, actor = 0, action = 0, entityType = 0;
};

// Consecutive entries in rowid order, with their created_at texts back to back.
struct AuditChunk {
  std::vector<AuditKey> keys;
  std::string text;
  std::string_view createdAt(const AuditKey& k) const {
    return std::string_view(text).substr(k.createdAt, k.createdLength);
  }
};

// The trail as a copy held it: valid without the connection, for as long as it is kept.
struct AuditSnapshot {
  std::vector<std::shared_ptr<const AuditChunk>> chunks;
  uint64_t copy = 0;     // the copy it was taken from
  int64_t changes = -1;  // the trail's count of updates and removals then; -1 inside a transaction
};

class AuditCopy : public Conn::Derived {
 public:
  static constexpr uint32_t npos = TextValues::npos;
  AuditCopy();
  const std::vector<std::string>& values() const { return values_.all(); }
  uint32_t find(std::string_view value) const { return values_.find(value); }
  AuditSnapshot snapshot() const { return {{chunks_.begin(), chunks_.end()}, id_, changes_}; }
  // It compares the trail's count of updates and removals at its next use, and a copy read inside
  // a transaction is read again after it: a rollback leaves nothing for it to let go.
  bool keptAfterRollback() override { return true; }
  bool keptAfterSavepointRollback() override { return true; }

 private:
  friend Result<const AuditCopy*> loadAuditCopy(Conn& c);
  friend Result<bool> auditSnapshotCurrent(Conn& c, const AuditSnapshot& s);
  friend Status catchUpAuditCopy(const Context& ctx, Store& store);
  // Reads the entries of rowids after..upTo, in rowid order.
  Status readFrom(Conn& c, int64_t after, int64_t upTo = INT64_MAX);

  std::vector<std::shared_ptr<const AuditChunk>> chunks_;
  TextValues values_;
  uint64_t id_;
  int64_t lastRowid_ = 0;
  int64_t changes_ = -1;
};

// The counter and its triggers, when missing. Runs inside the caller's transaction.
Status ensureAuditChanges(Conn& c);
// The connection's copy brought up to date (loaded when missing). Inside a transaction the copy
// is built for this read only. Valid while the connection is leased and nothing writes.
Result<const AuditCopy*> loadAuditCopy(Conn& c);
// Brings the connection's copy up to date (loading it when missing) in steps that each hold the
// connection briefly and give it to waiting callers between them, so that the first listing of a
// long trail never keeps a desk waiting; the listing's own read then finds little or nothing to do.
Status catchUpAuditCopy(const Context& ctx, Store& store);
// Whether every entry of `s` is still stored as it was when `s` was taken: nothing of the trail
// updated or removed since (entries added since are not in `s`).
Result<bool> auditSnapshotCurrent(Conn& c, const AuditSnapshot& s);

}  // namespace tovana::storage
