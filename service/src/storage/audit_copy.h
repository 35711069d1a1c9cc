// The connection's in-memory copy of what the audit listing filters and orders by, so that a
// filtered listing of a long trail reads neither the entries' texts nor their encrypted pages.
// Entries are only ever added (by rowid, past the last one read) or removed with their profile:
// triggers count every update or removal, and a count that moved reloads the copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/sql.h"
#include "storage/text_values.h"

namespace tovana::storage {

struct AuditKey {
  int64_t rowid = 0;
  uint32_t createdAt = 0, createdLength = 0;  // created_at, in AuditCopy's text
  // profile_id, actor_admin_id, action and entity_type as indexes into AuditCopy::values().
  uint32_t profile = 0, actor = 0, action = 0, entityType = 0;
};

class AuditCopy : public Conn::Derived {
 public:
  static constexpr uint32_t npos = TextValues::npos;
  const std::vector<AuditKey>& keys() const { return keys_; }  // in rowid order
  const std::vector<std::string>& values() const { return values_.all(); }
  uint32_t find(std::string_view value) const { return values_.find(value); }
  std::string_view createdAt(const AuditKey& k) const {
    return std::string_view(text_).substr(k.createdAt, k.createdLength);
  }

 private:
  friend Result<const AuditCopy*> loadAuditCopy(Conn& c);
  Status readFrom(Conn& c, int64_t after);

  std::vector<AuditKey> keys_;
  std::string text_;
  TextValues values_;
  int64_t lastRowid_ = 0;
  int64_t changes_ = -1;
};

// The counter and its triggers, when missing. Runs inside the caller's transaction.
Status ensureAuditChanges(Conn& c);
// The connection's copy brought up to date (loaded when missing). Inside a transaction the copy
// is built for this read only. Valid while the connection is leased and nothing writes.
Result<const AuditCopy*> loadAuditCopy(Conn& c);

}  // namespace tovana::storage
