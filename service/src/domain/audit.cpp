#include "domain/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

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

// The cache is plain bytes: a thread-local object with a destructor is not safe in the Windows
// build (with mingw-w64's emulated thread-local storage the storage of an ending thread can be
// freed before the object's destructor runs, which then frees through a dangling pointer).
std::string_view storedInstant(Instant t) {
  struct Cache {
    Instant last;
    uint8_t size;
    char text[47];
  };
  static_assert(std::is_trivially_destructible_v<Cache>);
  thread_local Cache cache{};
  if (cache.size == 0 || t != cache.last) {
    const std::string text = formatTimestamp(t);
    if (text.size() > sizeof cache.text) return "";  // never: the text is at most 30 bytes
    std::memcpy(cache.text, text.data(), text.size());
    cache.size = static_cast<uint8_t>(text.size());
    cache.last = t;
  }
  return std::string_view(cache.text, cache.size);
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

  // What the listing needs of the connection before its walk: the trail's chunks as the copy holds
  // them, the filter's values as the copy numbers them, and the administrators as they are.
  struct Taken {
    storage::AuditSnapshot trail;
    uint32_t profile = 0, action = 0, entityType = 0;
    std::vector<char> byActor;
    std::vector<std::pair<std::string, std::string>> admins;  // id and name, in id order
    bool none = false;                                        // a value the trail never held
  };
  const auto readAdmins = [](Conn& c, std::vector<std::pair<std::string, std::string>>& out) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, name FROM administrators ORDER BY id"));
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return {};
      out.emplace_back(st.text(0), st.text(1));
    }
  };
  const auto take = [&](Conn& c) -> Result<Taken> {
    Taken t;
    TOVANA_ASSIGN(const storage::AuditCopy* copy, storage::loadAuditCopy(c));
    const uint32_t npos = storage::AuditCopy::npos;
    t.profile = copy->find(lc.profileID);
    t.action = wantAction.empty() ? npos : copy->find(wantAction);
    t.entityType = wantEntity.empty() ? npos : copy->find(wantEntity);
    if (t.profile == npos || (!wantAction.empty() && t.action == npos) ||
        (!wantEntity.empty() && t.entityType == npos)) {
      t.none = true;
      return t;
    }
    // Entries by an administrator who exists (and, with an actor filter, whose name matches it:
    // ascii_like keeps LIKE's rule, LOWER folding ASCII only, without its pattern limit or cost).
    t.byActor.resize(copy->values().size());
    TOVANA_TRY(readAdmins(c, t.admins));
    {
      TOVANA_ASSIGN(Stmt st, c.prepare(who.empty() ? "SELECT id FROM administrators"
                                                   : "SELECT id FROM administrators WHERE ascii_like(name, ?)"));
      if (!who.empty()) st.bind(1, "%" + who + "%");
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        if (uint32_t i = copy->find(st.textView(0)); i != npos) t.byActor[i] = 1;
      }
    }
    t.trail = copy->snapshot();
    return t;
  };

  // One pass gives the total and keeps the entries up to the page's end, newest first (equal
  // instants: the later written first). It needs no connection: the chunks never change.
  struct Found {
    std::string_view at;
    int64_t rowid;
  };
  const auto before = [](const Found& x, const Found& y) {
    if (x.at != y.at) return x.at > y.at;
    return x.rowid > y.rowid;
  };
  const size_t keep =
      static_cast<size_t>(std::min<int64_t>(offset, std::numeric_limits<int32_t>::max()) + p.PageSize);
  const auto walk = [&](const Taken& t, int64_t& total) -> Result<std::vector<Found>> {
    const uint32_t npos = storage::AuditCopy::npos;
    std::vector<Found> heap;  // the `keep` first entries so far, the last of them on top
    total = 0;
    size_t seen = 0;
    for (const auto& chunk : t.trail.chunks) {
      if (++seen % 4 == 0 && ctx.done()) return Error::withSentinel(storage::errSqlInterrupted, "interrupted");
      for (const storage::AuditKey& k : chunk->keys) {
        if (k.profile != t.profile || t.byActor[k.actor] == 0) continue;
        if (t.action != npos && k.action != t.action) continue;
        if (t.entityType != npos && k.entityType != t.entityType) continue;
        const std::string_view at = chunk->createdAt(k);
        if (!from.empty() && at < from) continue;
        if (toBound && !(at < to)) continue;
        total++;
        const Found f{at, k.rowid};
        if (heap.size() < keep) {
          heap.push_back(f);
          std::push_heap(heap.begin(), heap.end(), before);
        } else if (before(f, heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), before);
          heap.back() = f;
          std::push_heap(heap.begin(), heap.end(), before);
        }
      }
    }
    std::sort(heap.begin(), heap.end(), before);
    return heap;
  };

  // Only the page's entries are read in full.
  const auto readPage = [&](Conn& c, const std::vector<Found>& found, std::vector<AuditEntry>& items) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ae.id, a.name, ae.action, ae.entity_type, ae.entity_id, ae.source, "
                                     "ae.changed_fields_json, ae.summary, ae.created_at FROM audit_entries ae "
                                     "JOIN administrators a ON a.id=ae.actor_admin_id WHERE ae.rowid=?"));
    for (size_t k = static_cast<size_t>(offset); k < found.size(); k++) {
      st.bind(1, found[k].rowid);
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
      st.reset();
      items.push_back(std::move(e));
    }
    return {};
  };

  // The walk of a long trail would hold the connection for a long time: it runs between two
  // leases, and the page is read in the second only when nothing of the trail or of its actors
  // changed meanwhile, so the answer is the trail's as it was at the first. Should something have
  // changed, the listing is made once more, and then under one lease.
  {
    TOVANA_TRY(storage::catchUpAuditCopy(ctx, store));
    TOVANA_ASSIGN(Taken t, store.withConn(ctx, take));
    if (t.none) return p;
    TOVANA_ASSIGN(std::vector<Found> found, walk(t, p.Total));
    if (static_cast<size_t>(offset) >= found.size() && t.trail.changes >= 0) return p;
    TOVANA_ASSIGN(bool read, store.withConn(ctx, [&](Conn& c) -> Result<bool> {
      TOVANA_ASSIGN(bool current, storage::auditSnapshotCurrent(c, t.trail));
      if (!current) return false;
      std::vector<std::pair<std::string, std::string>> admins;
      TOVANA_TRY(readAdmins(c, admins));
      if (admins != t.admins) return false;
      TOVANA_TRY(readPage(c, found, p.Items));
      return true;
    }));
    if (read) return p;
  }
  return store.withConn(ctx, [&](Conn& c) -> Result<AuditPage> {
    p.Items.clear();
    p.Total = 0;
    TOVANA_ASSIGN(Taken t, take(c));
    if (t.none) return p;
    TOVANA_ASSIGN(std::vector<Found> found, walk(t, p.Total));
    TOVANA_TRY(readPage(c, found, p.Items));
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
