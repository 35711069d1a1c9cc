// Grouped reports: the five report types and their grouping columns, and the counts and shares of
// the voters that match a set of filters, grouped by one column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "domain/queries.h"
#include "storage/local_context.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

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

// The refusals of Report (an unknown type, a birthday report without a month), without reading
// the register.
Status CheckReport(std::string_view reportType, const VoterFilters& filters);
// Grouped counts of the matching voters; the paging members of the filters are ignored.
Result<ReportSummary> Report(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                             std::string_view reportType, const VoterFilters& filters);

nlohmann::ordered_json toJSON(const ReportGroup& g);
nlohmann::ordered_json toJSON(const ReportSummary& r);

}  // namespace tovana::domain
