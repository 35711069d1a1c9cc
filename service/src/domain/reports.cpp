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
  const VoterWhere w = buildVoterWhere(lc.profileID, filters, VoterSource::searchState);
  return store.withConn(ctx, [&](Conn& c) -> Result<ReportSummary> {
    TOVANA_TRY(storage::loadSearchState(c));
    return reportOver(c, reportType, column, w);
  });
}

// One pass over the matching voters gives both the total and the groups; a grouped statement would
// sort the whole register by the column first. Groups are the exact stored values (an empty value
// is "Unassigned", a literal "Unassigned" stays a group of its own), larger groups first, equal
// counts by the stored value ignoring ASCII case.
Result<ReportSummary> reportOver(Conn& c, std::string_view reportType, const char* column, const VoterWhere& w) {
  ReportSummary r;
  r.Type = std::string(reportType);
  TextIndex values;
  std::vector<int64_t> counts;
  {
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM {} {}", column, w.from, w.sql)));
    bindArgs(st, w.args);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      size_t i = values.intern(st.textView(0));
      if (i == counts.size()) counts.push_back(0);
      counts[i]++;
      r.Total++;
    }
  }
  std::vector<size_t> order(counts.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (counts[x] != counts[y]) return counts[x] > counts[y];
    if (int c = nocaseCompare(values.key(x), values.key(y)); c != 0) return c < 0;
    return values.key(x) < values.key(y);  // as GROUP BY's BINARY order leaves them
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
