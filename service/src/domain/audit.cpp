#include "domain/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/text.h"
#include "domain/json_out.h"
#include "domain/queries.h"
#include "storage/audit_copy.h"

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

  std::string from, to;
  if (std::string f = trim(fromDate); !f.empty()) {
    auto d = parseDate(f);
    if (!d) return Error("audit start date must use YYYY-MM-DD");
    from = formatDate(*d) + "T00:00:00";
  }
  bool toBound = false;
  if (std::string t = trim(toDate); !t.empty()) {
    auto d = parseDate(t);
    if (!d) return Error("audit end date must use YYYY-MM-DD");
    CivilDate next = civilFromDays(daysFromCivil(*d) + 1);
    // The day after 9999-12-31 has a five-digit year that would sort before every stored instant.
    if (next.year <= 9999) {
      to = formatDate(next) + "T00:00:00";
      toBound = true;
    }
  }
  const std::string wantAction = trim(action), wantEntity = trim(entityType), who = trim(actor);

  return store.withConn(ctx, [&](Conn& c) -> Result<AuditPage> {
    TOVANA_ASSIGN(const storage::AuditCopy* copy, storage::loadAuditCopy(c));
    const uint32_t npos = storage::AuditCopy::npos;
    const uint32_t profile = copy->find(lc.profileID);
    const uint32_t actionIndex = wantAction.empty() ? npos : copy->find(wantAction);
    const uint32_t entityIndex = wantEntity.empty() ? npos : copy->find(wantEntity);
    if (profile == npos || (!wantAction.empty() && actionIndex == npos) ||
        (!wantEntity.empty() && entityIndex == npos)) {
      return p;
    }
    // Entries by an administrator who exists (and, with an actor filter, whose name matches it:
    // ascii_like keeps LIKE's rule, LOWER folding ASCII only, without its pattern limit or cost).
    std::vector<char> byActor(copy->values().size());
    {
      TOVANA_ASSIGN(Stmt st, c.prepare(who.empty() ? "SELECT id FROM administrators"
                                                   : "SELECT id FROM administrators WHERE ascii_like(name, ?)"));
      if (!who.empty()) st.bind(1, "%" + who + "%");
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        if (uint32_t i = copy->find(st.textView(0)); i != npos) byActor[i] = 1;
      }
    }

    // One pass gives the total and keeps the entries up to the page's end, newest first (equal
    // instants: the later written first); only the page's entries are then read in full.
    const auto before = [&](const storage::AuditKey* x, const storage::AuditKey* y) {
      const std::string_view xa = copy->createdAt(*x), ya = copy->createdAt(*y);
      if (xa != ya) return xa > ya;
      return x->rowid > y->rowid;
    };
    const size_t keep =
        static_cast<size_t>(std::min<int64_t>(offset, std::numeric_limits<int32_t>::max()) + p.PageSize);
    std::vector<const storage::AuditKey*> heap;  // the `keep` first entries so far, the last of them on top
    size_t seen = 0;
    for (const storage::AuditKey& k : copy->keys()) {
      if (++seen % 16384 == 0 && ctx.done()) return Error::withSentinel(storage::errSqlInterrupted, "interrupted");
      if (k.profile != profile || byActor[k.actor] == 0) continue;
      if (actionIndex != npos && k.action != actionIndex) continue;
      if (entityIndex != npos && k.entityType != entityIndex) continue;
      const std::string_view at = copy->createdAt(k);
      if (!from.empty() && at < from) continue;
      if (toBound && !(at < to)) continue;
      p.Total++;
      if (heap.size() < keep) {
        heap.push_back(&k);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(&k, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = &k;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    }
    std::sort(heap.begin(), heap.end(), before);
    if (static_cast<size_t>(offset) >= heap.size()) return p;

    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ae.id, a.name, ae.action, ae.entity_type, ae.entity_id, ae.source, "
                                     "ae.changed_fields_json, ae.summary, ae.created_at FROM audit_entries ae "
                                     "JOIN administrators a ON a.id=ae.actor_admin_id WHERE ae.rowid=?"));
    for (size_t k = static_cast<size_t>(offset); k < heap.size(); k++) {
      st.bind(1, heap[k]->rowid);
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
