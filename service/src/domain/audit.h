// The audit trail: the sources recorded on changes, the writer of one audit row that every domain
// change calls inside its own transaction, and the filtered, paged listing of the trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "domain/paging.h"
#include "storage/local_context.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

// Sources recorded on voter changes and audit rows.
inline constexpr const char* kSourceDesktop = "desktop";
inline constexpr const char* kSourceImport = "xlsx_import";

// Writes one audit row inside the caller's transaction; never commits. Sorts `changedFields`.
Status insertAudit(const Context& ctx, storage::Conn& tx, std::string_view profileID, std::string_view actorAdminID,
                   std::string_view action, std::string_view entityType, std::string_view entityID,
                   std::string_view source, std::vector<std::string> changedFields, std::string_view summary,
                   Instant at);

// The stored text of an instant. An import writes each voter and its audit entry at one instant,
// so the last text made on this thread is kept for the next call.
std::string_view storedInstant(Instant t);

struct AuditEntry {
  std::string ID;
  std::string ActorName;
  std::string Action;
  std::string EntityType;
  std::string EntityID;
  std::string Source;
  std::optional<std::vector<std::string>> ChangedFields;  // absent when the stored text does not decode
  std::string Summary;
  Instant CreatedAt{};
};

using AuditPage = PageOf<AuditEntry>;

// Newest entries first. Empty filter texts add nothing; dates are "YYYY-MM-DD" UTC days, both ends included.
Result<AuditPage> ListAuditFiltered(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                    std::string_view action, std::string_view actor, std::string_view entityType,
                                    std::string_view fromDate, std::string_view toDate, int64_t page,
                                    int64_t pageSize);

nlohmann::ordered_json toJSON(const AuditEntry& e);
nlohmann::ordered_json toJSON(const AuditPage& p);

}  // namespace tovana::domain
