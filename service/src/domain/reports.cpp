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

namespace {

// Larger groups first, equal counts by the stored value ignoring ASCII case, then as GROUP BY's
// BINARY order leaves them; an empty value is "Unassigned" (a literal "Unassigned" stays a group
// of its own).
ReportSummary groupedReport(std::string_view reportType, int64_t total,
                            std::vector<std::pair<std::string_view, int64_t>> groups) {
  ReportSummary r;
  r.Type = std::string(reportType);
  r.Total = total;
  std::sort(groups.begin(), groups.end(), [&](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    if (int c = nocaseCompare(x.first, y.first); c != 0) return c < 0;
    return x.first < y.first;
  });
  for (const auto& [v, count] : groups) {
    std::string label(v.empty() ? std::string_view(kUnassigned) : v);
    r.Groups.push_back(ReportGroup{std::move(label), count, percentOf(count, r.Total)});
  }
  return r;
}

}  // namespace

Result<ReportSummary> Report(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             std::string_view reportType, const VoterFilters& filters) {
  TOVANA_TRY(CheckReport(reportType, filters));
  // The grouping column always comes from the fixed table, never from the request.
  const char* column = nullptr;
  for (const auto& t : kReportTypes) {
    if (reportType == t.type) column = t.column;
  }
  uint32_t storage::SearchRow::*group = &storage::SearchRow::pa;
  if (std::string_view(column) == "zone") group = &storage::SearchRow::zone;
  if (std::string_view(column) == "vote_preference") group = &storage::SearchRow::votePreference;
  std::vector<int64_t> counts;
  int64_t total = 0;
  auto count = [&](const storage::SearchRow& r) {
    counts[r.*group]++;
    total++;
  };
  auto report = [&](const std::vector<std::string>& values) {
    std::vector<std::pair<std::string_view, int64_t>> groups;
    for (size_t i = 0; i < counts.size(); i++) {
      if (counts[i] > 0) groups.emplace_back(values[i], counts[i]);
    }
    return groupedReport(reportType, total, std::move(groups));
  };
  // The copy is brought up to date in short steps first, so that the read itself holds the
  // connection for its own work only. The pass runs without the connection, over the copy as a
  // short lease took it; where the election's marks filter, a second short lease reads them when
  // nothing of the register changed in between, else the report is made under one lease.
  TOVANA_TRY(storage::catchUpSearchCopy(ctx, store, true));
  {
    TOVANA_ASSIGN(SearchTaken t, takeSearch(ctx, store, lc.profileID, filters));
    counts.assign(t.snapshot.values->all.size(), 0);
    if (!t.scan.byMark) {
      TOVANA_TRY(scanSearchRows(ctx, t.scan, t.snapshot, count));
      return report(t.snapshot.values->all);
    }
    std::vector<const storage::SearchRow*> found;
    TOVANA_TRY(scanSearchRows(ctx, t.scan, t.snapshot, [&](const storage::SearchRow& r) { found.push_back(&r); }));
    TOVANA_ASSIGN(auto kept, keepByMarksInSteps(ctx, store, t, found));
    if (kept) {
      for (const storage::SearchRow* r : *kept) count(*r);
      return report(t.snapshot.values->all);
    }
  }
  return store.withConn(ctx, [&](Conn& c) -> Result<ReportSummary> {
    TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
    counts.assign(copy->values().size(), 0);
    total = 0;
    TOVANA_TRY(matchSearchCopy(ctx, c, *copy, lc.profileID, filters, count));
    return report(copy->values());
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
  std::vector<std::pair<std::string_view, int64_t>> groups;
  for (size_t i = 0; i < counts.size(); i++) groups.emplace_back(values.key(i), counts[i]);
  return groupedReport(reportType, r.Total, std::move(groups));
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
