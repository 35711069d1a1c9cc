// Read-only views over the register: the overview counts with the active election, grouped reports
// of the voters that match a set of filters, and the filtered, paged audit trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/elections.h"
#include "domain/queries.h"

namespace tovana::domain {

struct WorkspaceSummary {
  int64_t Voters = 0;
  int64_t PollingAreas = 0;
  int64_t Zones = 0;
  int64_t Elections = 0;
  std::optional<Election> ActiveElection;  // left out of the JSON when absent
};

struct ReportGroup {
  std::string Label;
  int64_t Count = 0;
  double Percent = 0;
};

struct ReportSummary {
  std::string Type;
  int64_t Total = 0;
  std::vector<ReportGroup> Groups;
};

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

struct AuditPage {
  std::vector<AuditEntry> Items;
  int64_t Page = 1;
  int64_t PageSize = 25;
  int64_t Total = 0;
};

// The five report types and their grouping columns.
struct ReportType {
  const char* type;
  const char* column;
};
inline constexpr ReportType kReportTypes[] = {
    {"zone", "zone"},
    {"vote_preference", "vote_preference"},
    {"polling_area", "pa"},
    {"voter_universe", "pa"},
    {"birthday", "pa"},
};

Result<WorkspaceSummary> GetWorkspaceSummary(const Context& ctx, storage::Store& store,
                                             const storage::LocalContext& lc);
// The refusals of Report (an unknown type, a birthday report without a month), without reading
// the register.
Status CheckReport(std::string_view reportType, const VoterFilters& filters);
// Grouped counts of the matching voters; the paging members of the filters are ignored.
Result<ReportSummary> Report(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                             std::string_view reportType, const VoterFilters& filters);
// The total and the groups of `column` (one of kReportTypes' columns) over a voter condition.
Result<ReportSummary> reportOver(storage::Conn& c, std::string_view reportType, const char* column,
                                 const VoterWhere& where);
// Newest entries first. Empty filter texts add nothing; dates are "YYYY-MM-DD" UTC days, both ends included.
Result<AuditPage> ListAuditFiltered(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                    std::string_view action, std::string_view actor, std::string_view entityType,
                                    std::string_view fromDate, std::string_view toDate, int64_t page,
                                    int64_t pageSize);

nlohmann::ordered_json toJSON(const WorkspaceSummary& s);
nlohmann::ordered_json toJSON(const ReportGroup& g);
nlohmann::ordered_json toJSON(const ReportSummary& r);
nlohmann::ordered_json toJSON(const AuditEntry& e);
nlohmann::ordered_json toJSON(const AuditPage& p);

}  // namespace tovana::domain
