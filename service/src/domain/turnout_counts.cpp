#include "domain/turnout_counts.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "common/secure_bytes.h"
#include "domain/collation.h"
#include "storage/search_state.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;

namespace {

// The turnout counts of one profile, kept beside the connection. Areas are keyed by their label
// (an empty area is "Unassigned"); `empties` counts the voters of the "Unassigned" label whose
// stored area is empty, since the label then sorts by the empty value. An area whose total falls
// to zero stays in the table but is not reported, as the register holds none of its voters.
struct TurnoutCounts final : Conn::Derived {
  struct Area {
    std::string label;
    int64_t total = 0;
    int64_t empties = 0;
  };
  struct ElectionCounts {
    int64_t voted = 0;              // every mark of the election
    std::vector<int64_t> byArea;    // the marks of counted voters, by area index
  };

  std::string profileID;
  int64_t total = 0;
  std::vector<Area> areas;
  std::unordered_map<std::string, size_t> byLabel;
  std::unordered_map<std::string, ElectionCounts> elections;

  size_t area(std::string_view pa) {
    std::string label(pa.empty() ? std::string_view(kUnassigned) : pa);
    auto [it, added] = byLabel.try_emplace(label, areas.size());
    if (added) areas.push_back(Area{std::move(label)});
    return it->second;
  }

  void count(std::string_view pa, int64_t d) {
    Area& a = areas[area(pa)];
    a.total += d;
    if (pa.empty()) a.empties += d;
    total += d;
  }

  // Areas the register no longer holds (no voter, no mark) are let go once they are most of the
  // table, so that renamed areas do not pile up while the workspace stays open.
  void compact() {
    auto used = [&](size_t i) {
      if (areas[i].total != 0) return true;
      for (const auto& [id, e] : elections) {
        if (i < e.byArea.size() && e.byArea[i] != 0) return true;
      }
      return false;
    };
    size_t unused = 0;
    for (size_t i = 0; i < areas.size(); i++) unused += used(i) ? 0 : 1;
    if (unused <= 64 || unused * 2 <= areas.size()) return;
    std::vector<Area> kept;
    std::vector<size_t> to(areas.size(), SIZE_MAX);
    for (size_t i = 0; i < areas.size(); i++) {
      if (!used(i)) continue;
      to[i] = kept.size();
      kept.push_back(std::move(areas[i]));
    }
    for (auto& [id, e] : elections) {
      std::vector<int64_t> byArea(kept.size());
      for (size_t i = 0; i < e.byArea.size(); i++) {
        if (to[i] != SIZE_MAX) byArea[to[i]] = e.byArea[i];
      }
      e.byArea = std::move(byArea);
    }
    for (Area& a : areas) zeroBytes(a.label);
    for (auto& entry : byLabel) zeroBytes(const_cast<std::string&>(entry.first));
    areas = std::move(kept);
    byLabel.clear();
    for (size_t i = 0; i < areas.size(); i++) byLabel.emplace(areas[i].label, i);
  }
};

TurnoutCounts* keptCounts(Conn& c, std::string_view profileID) {
  auto* k = dynamic_cast<TurnoutCounts*>(c.copy(Conn::kTurnoutCounts));
  return k != nullptr && k->profileID == profileID ? k : nullptr;
}

// Built from the connection's copy of the search state (which holds each voter's profile, area
// and whether it is active), so that the first mark after an import or an unlock does not read
// the register's pages. Inside a mark's transaction the copy is the transaction's own view.
Result<TurnoutCounts*> buildCounts(Conn& c, std::string_view profileID) {
  TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
  auto k = std::make_unique<TurnoutCounts>();
  k->profileID = std::string(profileID);
  if (const uint32_t profile = copy->find(profileID); profile != storage::SearchCopy::npos) {
    std::vector<int64_t> byValue(copy->values().size());
    copy->forEachRow([&](const storage::SearchRow& r) {
      if (r.profile == profile && r.active) byValue[r.pa]++;
    });
    for (size_t i = 0; i < byValue.size(); i++) {
      if (byValue[i] > 0) k->count(copy->values()[i], byValue[i]);
    }
  }
  TurnoutCounts* out = k.get();
  c.setCopy(Conn::kTurnoutCounts, std::move(k));
  return out;
}

Result<TurnoutCounts::ElectionCounts*> electionCounts(Conn& c, TurnoutCounts& k, std::string_view electionID) {
  std::string id(electionID);
  if (auto it = k.elections.find(id); it != k.elections.end()) return &it->second;
  TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
  const uint32_t profile = copy->find(k.profileID);
  TurnoutCounts::ElectionCounts e;
  // Every mark counts in "voted"; those of the profile's active voters also in their area. The
  // marks and the copy are both in voter id order.
  std::vector<int64_t> byValue(copy->values().size());
  TOVANA_ASSIGN(Stmt marks,
                c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? ORDER BY voter_id"));
  marks.bind(1, electionID);
  const auto& chunks = copy->chunks();
  size_t chunk = 0, row = 0;
  for (;;) {
    TOVANA_ASSIGN(bool haveMark, marks.step());
    if (!haveMark) break;
    e.voted++;
    const std::string_view voter = marks.textView(0);
    while (chunk < chunks.size() && chunks[chunk]->rows.back().id() < voter) {
      chunk++;
      row = 0;
    }
    if (chunk == chunks.size()) continue;
    const auto& rows = chunks[chunk]->rows;
    while (rows[row].id() < voter) row++;
    const storage::SearchRow& r = rows[row];
    if (r.id() == voter && r.profile == profile && r.active) byValue[r.pa]++;
  }
  for (size_t i = 0; i < byValue.size(); i++) {
    if (byValue[i] == 0) continue;
    const size_t area = k.area(copy->values()[i]);
    if (e.byArea.size() < k.areas.size()) e.byArea.resize(k.areas.size());
    e.byArea[area] += byValue[i];
  }
  return &k.elections.emplace(std::move(id), std::move(e)).first->second;
}

void addMark(TurnoutCounts::ElectionCounts& e, size_t area, int64_t d) {
  if (e.byArea.size() <= area) e.byArea.resize(area + 1);
  e.byArea[area] += d;
}

}  // namespace

void noteMark(Conn& tx, std::string_view profileID, std::string_view electionID, std::string_view voterID,
              int64_t d) {
  TurnoutCounts* k = keptCounts(tx, profileID);
  if (k == nullptr) return;
  auto e = k->elections.find(std::string(electionID));
  if (e == k->elections.end()) return;  // counted from the marks when first asked for
  auto pa = activeVoterPA(tx, profileID, voterID);
  if (!pa.ok()) return tx.dropCopy(Conn::kTurnoutCounts);
  e->second.voted += d;
  if (*pa) addMark(e->second, k->area(**pa), d);
}

bool turnoutTracked(Conn& tx, std::string_view profileID) { return keptCounts(tx, profileID) != nullptr; }

Result<std::optional<TurnoutSummary>> keptTurnoutIfRead(Conn& c, std::string_view profileID,
                                                        std::string_view electionID) {
  TurnoutCounts* k = keptCounts(c, profileID);
  const bool counted = k != nullptr && k->elections.count(std::string(electionID)) != 0;
  if (!counted && !storage::searchCopyRead(c)) return std::optional<TurnoutSummary>();
  TOVANA_ASSIGN(TurnoutSummary t, keptTurnout(c, profileID, electionID));
  return std::optional<TurnoutSummary>(std::move(t));
}

Result<TurnoutSummary> turnoutAfterCatchUp(const Context& ctx, storage::Store& store, std::string_view profileID,
                                           std::string_view electionID) {
  TOVANA_TRY(storage::catchUpSearchCopy(ctx, store, true));
  return store.withConn(ctx, [&](Conn& c) { return keptTurnout(c, profileID, electionID); });
}

Result<std::optional<std::string>> activeVoterPA(Conn& tx, std::string_view profileID, std::string_view voterID) {
  TOVANA_ASSIGN(Stmt st, tx.prepare("SELECT pa FROM voters WHERE id=? AND profile_id=? AND active=1"));
  st.bindAll(voterID, profileID);
  TOVANA_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

void noteVoterArea(Conn& tx, std::string_view profileID, std::string_view voterID,
                   const std::optional<std::string>& before, const std::optional<std::string>& after) {
  TurnoutCounts* k = keptCounts(tx, profileID);
  if (k == nullptr || before == after) return;
  if (before) k->count(*before, -1);
  if (after) k->count(*after, +1);
  if (k->elections.empty()) return k->compact();
  // The voter's marks move with it.
  auto st = tx.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?");
  if (!st.ok()) return tx.dropCopy(Conn::kTurnoutCounts);
  for (auto& [electionID, e] : k->elections) {
    st->bindAll(electionID, voterID);
    auto marked = st->step();
    if (!marked.ok()) return tx.dropCopy(Conn::kTurnoutCounts);
    const bool isMarked = *marked;
    (void)st->exec();  // reset for the next election
    if (!isMarked) continue;
    if (before) addMark(e, k->area(*before), -1);
    if (after) addMark(e, k->area(*after), +1);
  }
  k->compact();
}

// From the kept counts: the register is read only to build them, and then only when two areas
// compare equal ignoring ASCII case, to order them as the register scan does (by their first
// voter's rowid).
Result<TurnoutSummary> keptTurnout(Conn& c, std::string_view profileID, std::string_view electionID) {
  auto n = c.queryInt("SELECT COUNT(*) FROM elections WHERE id=? AND profile_id=?", electionID, profileID);
  if (!n.ok() || *n != 1) return errElectionNotFound;
  TurnoutCounts* k = keptCounts(c, profileID);
  if (k == nullptr) {
    TOVANA_ASSIGN(k, buildCounts(c, profileID));
  }
  TOVANA_ASSIGN(TurnoutCounts::ElectionCounts * e, electionCounts(c, *k, electionID));

  TurnoutSummary t;
  t.ElectionID = std::string(electionID);
  t.Total = k->total;
  t.Voted = e->voted;
  t.Remaining = t.Total - t.Voted;
  t.Percent = percentOf(t.Voted, t.Total);

  struct Row {
    size_t area;
    std::string_view orderKey;
    int64_t first = 0;  // the rowid of the area's first voter, read only for ties
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < k->areas.size(); i++) {
    const auto& a = k->areas[i];
    if (a.total <= 0) continue;
    rows.push_back(Row{i, a.label == kUnassigned && a.empties > 0 ? std::string_view() : std::string_view(a.label)});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& x, const Row& y) { return nocaseCompare(x.orderKey, y.orderKey) < 0; });
  for (size_t i = 0; i + 1 < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && nocaseCompare(rows[i].orderKey, rows[j].orderKey) == 0) j++;
    if (j - i > 1) {
      for (size_t r = i; r < j; r++) {
        const std::string& label = k->areas[rows[r].area].label;
        auto first = label == kUnassigned
                         ? c.queryInt("SELECT MIN(rowid) FROM voters WHERE profile_id=? AND pa IN ('', ?) "
                                      "AND active=1",
                                      profileID, label)
                         : c.queryInt("SELECT MIN(rowid) FROM voters WHERE profile_id=? AND pa=? AND active=1",
                                      profileID, label);
        if (!first.ok()) return first.error();
        rows[r].first = *first;
      }
      std::sort(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(j),
                [](const Row& x, const Row& y) { return x.first < y.first; });
    }
    i = j;
  }
  t.Areas.reserve(rows.size());
  for (const Row& r : rows) {
    const auto& a = k->areas[r.area];
    int64_t voted = r.area < e->byArea.size() ? e->byArea[r.area] : 0;
    t.Areas.push_back(TurnoutArea{a.label, a.total, voted, a.total - voted, percentOf(voted, a.total)});
  }
  return t;
}

}  // namespace tovana::domain
