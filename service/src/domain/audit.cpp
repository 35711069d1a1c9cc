#include "domain/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/text.h"
#include "domain/json_out.h"
#include "domain/queries.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const std::string& storedInstant(Instant t) {
  thread_local Instant last{};
  thread_local std::string text;
  if (text.empty() || t != last) {
    text = formatTimestamp(t);
    last = t;
  }
  return text;
}

Status insertAudit(const Context& ctx, Conn& tx, std::string_view profileID, std::string_view actorAdminID,
                   std::string_view action, std::string_view entityType, std::string_view entityID,
                   std::string_view source, std::vector<std::string> changedFields, std::string_view summary,
                   Instant at) {
  (void)ctx;  // the caller's transaction already carries the context's cancellation
  std::sort(changedFields.begin(), changedFields.end());
  // Every created voter's entry names "all": its text is written once.
  static const std::string kAll = nlohmann::json(std::vector<std::string>{"all"}).dump();
  const bool all = changedFields.size() == 1 && changedFields[0] == "all";
  std::string fields = all ? std::string() : nlohmann::json(changedFields).dump();
  TOVANA_ASSIGN(std::string id, newID());
  return tx.run(
      "INSERT INTO audit_entries(id, profile_id, actor_admin_id, action, entity_type, entity_id, source, "
      "changed_fields_json, summary, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, profileID, actorAdminID, action, entityType, entityID, source, all ? kAll : fields, summary,
      storedInstant(at));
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

  // The unary "+" keeps the planner off the lookup index: the listing is read in runs of rowids.
  std::string where = "WHERE +ae.profile_id=?";
  std::vector<SqlArg> args = {std::string(lc.profileID)};
  if (std::string a = trim(action); !a.empty()) {
    where += " AND +ae.action=?";
    args.emplace_back(std::move(a));
  }
  if (std::string e = trim(entityType); !e.empty()) {
    where += " AND +ae.entity_type=?";
    args.emplace_back(std::move(e));
  }
  // The engine's LIKE refuses long patterns and its cost is the product of the two lengths;
  // ascii_like keeps its rule (LOWER folds ASCII only, as LIKE does) without either.
  if (const std::string who = trim(actor); !who.empty()) {
    where += " AND ascii_like(a.name, ?)";
    args.emplace_back("%" + who + "%");
  }
  // Day bounds carry no zone letter: stored instants with a fraction ("...T00:00:00.5Z") must sort
  // after the day's start, and "." sorts before "Z".
  if (std::string from = trim(fromDate); !from.empty()) {
    auto d = parseDate(from);
    if (!d) return Error("audit start date must use YYYY-MM-DD");
    where += " AND +ae.created_at>=?";
    args.emplace_back(formatDate(*d) + "T00:00:00");
  }
  if (std::string to = trim(toDate); !to.empty()) {
    auto d = parseDate(to);
    if (!d) return Error("audit end date must use YYYY-MM-DD");
    CivilDate next = civilFromDays(daysFromCivil(*d) + 1);
    // The day after 9999-12-31 has a five-digit year that would sort before every stored instant.
    if (next.year <= 9999) {
      where += " AND +ae.created_at<?";
      args.emplace_back(formatDate(next) + "T00:00:00");
    }
  }

  // One pass in runs of rowids (see Store::readInRuns) gives the total and keeps the keys of the
  // entries up to the page's end, newest first (equal instants: the later written first); only the
  // page's entries are then read in full.
  struct Key {
    std::string createdAt;
    int64_t rowid;
  };
  const auto before = [](const Key& x, const Key& y) {
    if (x.createdAt != y.createdAt) return x.createdAt > y.createdAt;
    return x.rowid > y.rowid;
  };
  const size_t keep = static_cast<size_t>(std::min<int64_t>(offset, std::numeric_limits<int32_t>::max()) + p.PageSize);
  std::vector<Key> heap;  // the `keep` first entries so far, the last of them on top
  const std::string sql = fmt::format(
      "SELECT ae.rowid, ae.created_at FROM audit_entries ae CROSS JOIN administrators a ON a.id=ae.actor_admin_id {} "
      "AND ae.rowid BETWEEN ? AND ? ORDER BY ae.rowid",
      where);
  TOVANA_TRY(store.readInRuns(ctx, "audit_entries", [&](Conn& c, Store::RowRun& run) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    int i = bindArgs(st, args);
    st.bind(i++, run.first);
    st.bind(i, run.last);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return {};
      const int64_t rowid = st.int64(0);
      const std::string_view at = st.textView(1);
      p.Total++;
      if (heap.size() < keep) {
        heap.push_back(Key{std::string(at), rowid});
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (at != heap.front().createdAt ? at > heap.front().createdAt : rowid > heap.front().rowid) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back().createdAt.assign(at);
        heap.back().rowid = rowid;
        std::push_heap(heap.begin(), heap.end(), before);
      }
      run.took(rowid);
    }
  }));
  std::sort(heap.begin(), heap.end(), before);
  if (static_cast<size_t>(offset) >= heap.size()) return p;

  return store.withConn(ctx, [&](Conn& c) -> Result<AuditPage> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ae.id, a.name, ae.action, ae.entity_type, ae.entity_id, ae.source, "
                                     "ae.changed_fields_json, ae.summary, ae.created_at FROM audit_entries ae "
                                     "JOIN administrators a ON a.id=ae.actor_admin_id WHERE ae.rowid=?"));
    for (size_t k = static_cast<size_t>(offset); k < heap.size(); k++) {
      st.bind(1, heap[k].rowid);
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return Error("audit entry vanished during the listing");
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
      sqlite3_reset(st.raw());
      p.Items.push_back(std::move(e));
    }
    return p;
  });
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

nlohmann::ordered_json toJSON(const AuditPage& p) { return pageJSON(p); }

}  // namespace tovana::domain
