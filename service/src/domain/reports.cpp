#include "domain/reports.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/collation.h"
#include "domain/elections.h"
#include "domain/json_out.h"
#include "domain/text_index.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

Status CheckReport(std::string_view reportType, const VoterFilters& filters) {
  bool known = false;
  for (const auto& t : kReportTypes) known = known || reportType == t.type;
  if (!known) return Error("report type is invalid");
  if (reportType == "birthday" && filters.BirthMonth == 0) return Error("birthday report requires a month");
  return {};
}

Result<ReportSummary> Report(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             std::string_view reportType, const VoterFilters& filters) {
  TOVANA_TRY(CheckReport(reportType, filters));
  // The grouping column always comes from the fixed table, never from the request.
  const char* column = nullptr;
  for (const auto& t : kReportTypes) {
    if (reportType == t.type) column = t.column;
  }
  const VoterWhere w = buildVoterWhere(lc.profileID, filters);
  // One pass over the matching voters (in runs, see readVoters) gives both the total and the
  // groups; a grouped statement would sort the whole register by the column first. Groups are the
  // exact stored values (an empty value is "Unassigned", a literal "Unassigned" stays a group of
  // its own), larger groups first, equal counts by the stored value ignoring ASCII case.
  ReportSummary r;
  r.Type = std::string(reportType);
  TextIndex values;
  std::vector<int64_t> counts;
  TOVANA_TRY(readVoters(ctx, store, w, column, [&](const Stmt& st) -> Status {
    size_t i = values.intern(st.textView(1));
    if (i == counts.size()) counts.push_back(0);
    counts[i]++;
    r.Total++;
    return {};
  }));
  std::vector<size_t> order(counts.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (counts[x] != counts[y]) return counts[x] > counts[y];
    return nocaseCompare(values.key(x), values.key(y)) < 0;
  });
  for (size_t i : order) {
    std::string_view v = values.key(i);
    std::string label(v.empty() ? std::string_view(kUnassigned) : v);
    r.Groups.push_back(ReportGroup{std::move(label), counts[i], percentOf(counts[i], r.Total)});
  }
  return r;
}

nlohmann::ordered_json toJSON(const ReportGroup& g) {
  return {{"label", g.Label}, {"count", g.Count}, {"percent", g.Percent}};
}

nlohmann::ordered_json toJSON(const ReportSummary& r) {
  return {{"type", r.Type},
          {"total", r.Total},
          {"groups", jsonArray(r.Groups, [](const ReportGroup& g) { return toJSON(g); })}};
}

}  // namespace tovana::domain
