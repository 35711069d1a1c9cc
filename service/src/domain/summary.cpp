#include "domain/summary.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "domain/collation.h"
#include "domain/json_out.h"
#include "domain/text_index.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

Result<WorkspaceSummary> GetWorkspaceSummary(const Context& ctx, Store& store, const storage::LocalContext& lc) {
  return store.withConn(ctx, [&](Conn& c) -> Result<WorkspaceSummary> {
    WorkspaceSummary s;
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*), COUNT(DISTINCT NULLIF(pa,'')), "
                                       "COUNT(DISTINCT NULLIF(zone,'')) FROM voters WHERE +profile_id=? AND active=1"));
      st.bind(1, lc.profileID);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) {
        s.Voters = st.int64(0);
        s.PollingAreas = st.int64(1);
        s.Zones = st.int64(2);
      }
    }
    TOVANA_ASSIGN(s.Elections, c.queryInt("SELECT COUNT(*) FROM elections WHERE profile_id=?", lc.profileID));
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, name, election_date, status, created_at, updated_at FROM elections "
                                     "WHERE profile_id=? AND status='active' LIMIT 1"));
    st.bind(1, lc.profileID);
    TOVANA_ASSIGN(bool row, st.step());
    if (row) s.ActiveElection = scanElection(st);
    return s;
  });
}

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
  return store.withConn(ctx, [&](Conn& c) { return reportOver(c, reportType, column, w); });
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
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM voters {}", column, w.sql)));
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
    return nocaseCompare(values.key(x), values.key(y)) < 0;
  });
  for (size_t i : order) {
    std::string_view v = values.key(i);
    std::string label(v.empty() ? std::string_view(kUnassigned) : v);
    r.Groups.push_back(ReportGroup{std::move(label), counts[i], percentOf(counts[i], r.Total)});
  }
  return r;
}

namespace {

std::optional<std::vector<std::string>> decodeChangedFields(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<AuditPage> ListAuditFiltered(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                    std::string_view action, std::string_view actor, std::string_view entityType,
                                    std::string_view fromDate, std::string_view toDate, int64_t page,
                                    int64_t pageSize) {
  AuditPage p;
  p.Page = clampPage(page);
  p.PageSize = clampPageSize(pageSize);
  const int64_t offset = pageOffset(page, pageSize);

  std::string where = "WHERE ae.profile_id=?";
  std::vector<SqlArg> args = {std::string(lc.profileID)};
  if (std::string a = trim(action); !a.empty()) {
    where += " AND ae.action=?";
    args.emplace_back(std::move(a));
  }
  if (std::string e = trim(entityType); !e.empty()) {
    where += " AND ae.entity_type=?";
    args.emplace_back(std::move(e));
  }
  if (std::string who = trim(actor); !who.empty()) {
    where += " AND LOWER(a.name) LIKE LOWER(?)";
    args.emplace_back("%" + who + "%");
  }
  // Day bounds carry no zone letter: stored instants with a fraction ("...T00:00:00.5Z") must sort
  // after the day's start, and "." sorts before "Z".
  if (std::string from = trim(fromDate); !from.empty()) {
    auto d = parseDate(from);
    if (!d) return Error("audit start date must use YYYY-MM-DD");
    where += " AND ae.created_at>=?";
    args.emplace_back(formatDate(*d) + "T00:00:00");
  }
  if (std::string to = trim(toDate); !to.empty()) {
    auto d = parseDate(to);
    if (!d) return Error("audit end date must use YYYY-MM-DD");
    CivilDate next = civilFromDays(daysFromCivil(*d) + 1);
    // The day after 9999-12-31 has a five-digit year that would sort before every stored instant.
    if (next.year <= 9999) {
      where += " AND ae.created_at<?";
      args.emplace_back(formatDate(next) + "T00:00:00");
    }
  }

  return store.withConn(ctx, [&](Conn& c) -> Result<AuditPage> {
    static constexpr const char* kFrom =
        " FROM audit_entries ae JOIN administrators a ON a.id=ae.actor_admin_id ";
    {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT COUNT(*){}{}", kFrom, where)));
      bindArgs(st, args);
      TOVANA_ASSIGN(bool row, st.step());
      p.Total = row ? st.int64(0) : 0;
    }
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format(
                               "SELECT ae.id, a.name, ae.action, ae.entity_type, ae.entity_id, ae.source, "
                               "ae.changed_fields_json, ae.summary, ae.created_at{}{} ORDER BY ae.created_at DESC "
                               "LIMIT ? OFFSET ?",
                               kFrom, where)));
    int i = bindArgs(st, args);
    st.bind(i++, p.PageSize);
    st.bind(i++, offset);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      AuditEntry e;
      e.ID = st.text(0);
      e.ActorName = st.text(1);
      e.Action = st.text(2);
      e.EntityType = st.text(3);
      e.EntityID = st.text(4);
      e.Source = st.text(5);
      e.ChangedFields = decodeChangedFields(st.textView(6));
      e.Summary = st.text(7);
      e.CreatedAt = parseTimestamp(st.textView(8)).value_or(Instant{});
      p.Items.push_back(std::move(e));
    }
    return p;
  });
}

nlohmann::ordered_json toJSON(const WorkspaceSummary& s) {
  nlohmann::ordered_json j = {
      {"voters", s.Voters}, {"polling_areas", s.PollingAreas}, {"zones", s.Zones}, {"elections", s.Elections}};
  if (s.ActiveElection) j["active_election"] = toJSON(*s.ActiveElection);
  return j;
}

nlohmann::ordered_json toJSON(const ReportGroup& g) {
  return {{"label", g.Label}, {"count", g.Count}, {"percent", g.Percent}};
}

nlohmann::ordered_json toJSON(const ReportSummary& r) {
  return {{"type", r.Type},
          {"total", r.Total},
          {"groups", jsonArray(r.Groups, [](const ReportGroup& g) { return toJSON(g); })}};
}

nlohmann::ordered_json toJSON(const AuditEntry& e) {
  return {{"id", e.ID},
          {"actor_name", e.ActorName},
          {"action", e.Action},
          {"entity_type", e.EntityType},
          {"entity_id", e.EntityID},
          {"source", e.Source},
          {"changed_fields", e.ChangedFields ? jsonArray(*e.ChangedFields) : nlohmann::ordered_json(nullptr)},
          {"summary", e.Summary},
          {"created_at", formatTimestamp(e.CreatedAt)}};
}

nlohmann::ordered_json toJSON(const AuditPage& p) {
  return pageJSON(jsonArray(p.Items, [](const AuditEntry& e) { return toJSON(e); }), p.Page, p.PageSize, p.Total);
}

}  // namespace tovana::domain
