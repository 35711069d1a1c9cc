#include "domain/elections.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/ids.h"
#include "common/text.h"
#include "domain/audit.h"
#include "domain/collation.h"
#include "domain/json_out.h"
#include "domain/text_index.h"
#include "domain/turnout_counts.h"
#include "domain/voter_record.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const Sentinel errElectionNotFound{"election was not found"};

double percentOf(int64_t count, int64_t total) {
  if (total == 0) return 0;
  return std::round(static_cast<double>(count) / static_cast<double>(total) * 1000.0) / 10.0;
}

Election scanElection(const Stmt& row, int first) {
  Election e;
  e.ID = row.text(first);
  e.Name = row.text(first + 1);
  e.ElectionDate = row.text(first + 2);
  e.Status = row.text(first + 3);
  e.CreatedAt = parseTimestamp(row.textView(first + 4)).value_or(Instant{});
  e.UpdatedAt = parseTimestamp(row.textView(first + 5)).value_or(Instant{});
  return e;
}

Result<Election> CreateElection(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                std::string_view name, std::string_view electionDate) {
  Election e;
  e.Name = trim(name);
  if (e.Name.empty()) return Error("election name is required");
  e.ElectionDate = trim(electionDate);
  if (!parseDate(e.ElectionDate)) return Error("election date must use YYYY-MM-DD");
  TOVANA_ASSIGN(e.ID, newID());
  Instant now = store.now();
  std::string at = formatTimestamp(now);
  e.Status = "draft";
  e.CreatedAt = e.UpdatedAt = now;
  TOVANA_TRY(store.transaction(ctx, [&](Conn& tx) -> Status {
    TOVANA_TRY(tx.run("INSERT INTO elections(id, profile_id, name, election_date, status, created_by, created_at, "
                      "updated_at) VALUES(?, ?, ?, ?, 'draft', ?, ?, ?)",
                      e.ID, lc.profileID, e.Name, e.ElectionDate, lc.adminID, at, at));
    return insertAudit(ctx, tx, lc.profileID, lc.adminID, "election.created", "election", e.ID, kSourceDesktop,
                       {"name", "election_date"}, "Election created", now);
  }));
  return e;
}

Result<std::vector<Election>> ListElections(const Context& ctx, Store& store, const storage::LocalContext& lc) {
  return store.withConn(ctx, [&](Conn& c) -> Result<std::vector<Election>> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, name, election_date, status, created_at, updated_at FROM elections "
                                     "WHERE profile_id=? ORDER BY election_date DESC, created_at DESC"));
    st.bind(1, lc.profileID);
    std::vector<Election> out;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      out.push_back(scanElection(st));
    }
    return out;
  });
}

Result<Election> SetElectionStatus(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                   std::string_view electionID, std::string_view status) {
  if (status != "draft" && status != "active" && status != "closed") {
    return Error("election status must be draft, active, or closed");
  }
  return store.transaction(ctx, [&](Conn& tx) -> Result<Election> {
    Instant now = store.now();
    std::string at = formatTimestamp(now);
    Election e;
    std::string stored;
    {
      TOVANA_ASSIGN(Stmt st, tx.prepare("SELECT name, election_date, status, created_at FROM elections "
                                        "WHERE id=? AND profile_id=?"));
      st.bindAll(electionID, lc.profileID);
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return errElectionNotFound;
      e.ID = std::string(electionID);
      e.Name = st.text(0);
      e.ElectionDate = st.text(1);
      stored = st.text(2);
      e.CreatedAt = parseTimestamp(st.textView(3)).value_or(Instant{});
    }
    if (status == "active") {
      TOVANA_TRY(tx.run("UPDATE elections SET status='closed', updated_at=? WHERE profile_id=? AND status='active' "
                        "AND id<>?",
                        at, lc.profileID, electionID));
    }
    TOVANA_TRY(tx.run("UPDATE elections SET status=?, updated_at=? WHERE id=? AND profile_id=?", status, at,
                      electionID, lc.profileID));
    if (stored != status) {
      TOVANA_TRY(insertAudit(ctx, tx, lc.profileID, lc.adminID, "election.status_changed", "election", electionID,
                             kSourceDesktop, {"status"}, fmt::format("Election status changed to {}", status), now));
    }
    e.Status = std::string(status);
    e.UpdatedAt = now;
    return e;
  });
}

Status requireActiveElectionAndVoter(Conn& tx, std::string_view profileID, std::string_view electionID,
                                     std::string_view voterID) {
  {
    auto st = tx.prepare("SELECT status FROM elections WHERE id=? AND profile_id=?");
    if (!st.ok()) return errElectionNotFound;
    st->bindAll(electionID, profileID);
    auto row = st->step();
    if (!row.ok() || !*row) return errElectionNotFound;
    if (st->textView(0) != "active") return Error("election must be active");
  }
  auto n = tx.queryInt("SELECT COUNT(*) FROM voters WHERE id=? AND profile_id=? AND active=1", voterID, profileID);
  if (!n.ok() || *n != 1) return errVoterNotFound;
  return {};
}

namespace {

Status insertVoteEvent(Conn& tx, std::string_view electionID, std::string_view voterID, std::string_view adminID,
                       std::string_view action, std::string_view reason, const std::string& at) {
  TOVANA_ASSIGN(std::string id, newID());
  return tx.run("INSERT INTO vote_events(id, election_id, voter_id, actor_admin_id, action, reason, occurred_at) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)",
                id, electionID, voterID, adminID, action, reason, at);
}

// Area indexes by voter rowid: a dense table while rowids are compact (as the engine assigns
// them), else a sorted list searched by rowid (rows arrive in rowid order from a table scan).
class AreaByRow {
 public:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  void add(int64_t rowid, uint32_t area) { rows_.emplace_back(rowid, area); }

  uint32_t find(int64_t rowid) {
    if (!built_) build();
    if (!dense_.empty()) {
      return rowid >= 0 && static_cast<uint64_t>(rowid) < dense_.size() ? dense_[static_cast<size_t>(rowid)] : kNone;
    }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair<int64_t, uint32_t>(rowid, 0));
    return it != rows_.end() && it->first == rowid ? it->second : kNone;
  }

 private:
  void build() {
    built_ = true;
    if (rows_.empty()) return;
    const int64_t first = rows_.front().first, last = rows_.back().first;
    if (first < 0 || last > 8 * static_cast<int64_t>(rows_.size()) + 1024) return;
    dense_.assign(static_cast<size_t>(last) + 1, kNone);
    for (const auto& [rowid, area] : rows_) dense_[static_cast<size_t>(rowid)] = area;
  }

  std::vector<std::pair<int64_t, uint32_t>> rows_;
  std::vector<uint32_t> dense_;
  bool built_ = false;
};

}  // namespace


namespace {

// The mark, its vote event and its audit row inside the caller's transaction; nothing when already
// marked.
Status writeMark(const Context& ctx, Conn& tx, Store& store, const storage::LocalContext& lc,
                 std::string_view electionID, std::string_view voterID) {
  Instant now = store.now();
  std::string at = formatTimestamp(now);
  TOVANA_TRY(requireActiveElectionAndVoter(tx, lc.profileID, electionID, voterID));
  TOVANA_TRY(tx.run("INSERT OR IGNORE INTO election_voter_status(election_id, voter_id, marked_at, marked_by, "
                    "source) VALUES(?, ?, ?, ?, 'desktop')",
                    electionID, voterID, at, lc.adminID));
  if (tx.changes() != 1) return {};  // already marked: nothing more to record
  noteMark(tx, lc.profileID, electionID, voterID, +1);
  TOVANA_TRY(insertVoteEvent(tx, electionID, voterID, lc.adminID, "marked", "", at));
  return insertAudit(ctx, tx, lc.profileID, lc.adminID, "vote.marked", "voter", voterID, kSourceDesktop,
                     {"vote_status"}, "Voter marked as voted", now);
}


// One desk's mark waiting to be written with the others that arrive while the connection is busy.
struct MarkJob final : Store::GroupJob {
  MarkJob(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view electionID,
          std::string_view voterID);

  const Context& ctx;
  Store& store;
  const storage::LocalContext& lc;
  std::string_view electionID, voterID;
  Status marked;  // the mark's own outcome, then the commit's
  // Set for every mark that was committed, unless the turnout could only be counted by reading
  // the whole register: then the mark reads it in steps after its lease.
  std::optional<Result<TurnoutSummary>> answer;
};

// Group commit of marks: one transaction, each mark in its own savepoint so that a refused mark
// fails alone, one durable COMMIT for all of them, and only then the answers. A mark's answer is
// the turnout as committed with its group, read once per election after the COMMIT: it includes
// the mark and every other mark of the group, exactly as a turnout read right after a lone mark's
// commit includes whatever else was committed before it.
void runMarkGroup(Conn& c, const std::vector<Store::GroupJob*>& group) {
  std::vector<MarkJob*> jobs;
  jobs.reserve(group.size());
  for (Store::GroupJob* g : group) jobs.push_back(static_cast<MarkJob*>(g));
  // A failure of the transaction itself fails every mark that had not failed on its own: none of
  // them is written. Marks before `upTo` keep their own refusal; those from it on had not run or
  // not finished.
  auto lose = [&](const Error& e, size_t upTo) {
    for (size_t i = 0; i < jobs.size(); i++) {
      if (i >= upTo || jobs[i]->marked.ok()) jobs[i]->marked = e;
    }
  };
  auto batch = storage::SavepointBatch::begin(c, true);
  if (!batch.ok()) return lose(batch.error(), 0);
  for (size_t i = 0; i < jobs.size(); i++) {
    MarkJob& j = *jobs[i];
    if (auto e = j.ctx.err(); !e.ok()) {
      j.marked = e;
      continue;
    }
    // A refused mark is undone alone, with the kept counts when it reached them.
    auto written = batch->item([&] { return writeMark(j.ctx, c, j.store, j.lc, j.electionID, j.voterID); });
    j.marked = written.own;
    if (written.lost) {
      batch->rollback();
      return lose(*written.lost, i + 1);
    }
  }
  if (auto cm = batch->commit(); !cm.ok()) return lose(cm.error(), jobs.size());

  std::vector<std::pair<const MarkJob*, const Result<TurnoutSummary>*>> read;
  for (MarkJob* j : jobs) {
    if (!j->marked.ok()) continue;
    auto same = std::find_if(read.begin(), read.end(), [&](const auto& r) {
      return r.first->electionID == j->electionID && r.first->lc.profileID == j->lc.profileID;
    });
    if (same != read.end()) {
      if (same->second != nullptr) j->answer = *same->second;
      continue;
    }
    auto t = keptTurnoutIfRead(c, j->lc.profileID, j->electionID);
    if (t.ok() && !*t) {
      read.emplace_back(j, nullptr);
      continue;
    }
    j->answer = t.ok() ? Result<TurnoutSummary>(std::move(**t)) : Result<TurnoutSummary>(t.error());
    read.emplace_back(j, &*j->answer);
  }
}

MarkJob::MarkJob(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view electionID,
                 std::string_view voterID)
    : GroupJob(runMarkGroup), ctx(ctx), store(store), lc(lc), electionID(electionID), voterID(voterID) {}

}  // namespace

Status recordMark(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view electionID,
                  std::string_view voterID) {
  return store.transaction(ctx, [&](Conn& tx) -> Status {
    return writeMark(ctx, tx, store, lc, electionID, voterID);
  });
}

Result<TurnoutSummary> MarkVoter(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                 std::string_view electionID, std::string_view voterID) {
  MarkJob job(ctx, store, lc, electionID, voterID);
  TOVANA_TRY(store.runGrouped(ctx, job));
  TOVANA_TRY(job.marked);
  // runGrouped returns only after the runner took the job, and the runner answers every mark it
  // committed, or leaves its turnout to be read after the lease (the first mark after an unlock).
  if (!job.answer) return turnoutAfterCatchUp(ctx, store, lc.profileID, electionID);
  return std::move(*job.answer);
}

Result<TurnoutSummary> UnmarkVoter(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                   std::string_view electionID, std::string_view voterID, std::string_view reason) {
  std::string why = trim(reason);
  if (codePointCount(why) < 3) return Error("a correction reason is required");
  // The answer is read under the same lease as the correction, as a mark's is: a desk queues for
  // the connection once (unless the turnout could only be counted by reading the whole register:
  // then it is read in steps after the correction's lease).
  TOVANA_ASSIGN(auto answer, store.transaction(ctx, [&](Conn& tx) -> Result<std::optional<TurnoutSummary>> {
    Instant now = store.now();
    std::string at = formatTimestamp(now);
    TOVANA_TRY(requireActiveElectionAndVoter(tx, lc.profileID, electionID, voterID));
    TOVANA_TRY(tx.run("DELETE FROM election_voter_status WHERE election_id=? AND voter_id=?", electionID, voterID));
    if (tx.changes() != 1) return Error("voter is not currently marked as voted");
    noteMark(tx, lc.profileID, electionID, voterID, -1);
    TOVANA_TRY(insertVoteEvent(tx, electionID, voterID, lc.adminID, "unmarked", why, at));
    TOVANA_TRY(insertAudit(ctx, tx, lc.profileID, lc.adminID, "vote.unmarked", "voter", voterID, kSourceDesktop,
                           {"vote_status"}, fmt::format("Voter mark corrected: {}", why), now));
    return keptTurnoutIfRead(tx, lc.profileID, electionID);
  }));
  if (!answer) return turnoutAfterCatchUp(ctx, store, lc.profileID, electionID);
  return std::move(*answer);
}

// The turnout is computed without probing the mark key once per voter (the grouped LEFT JOIN) and
// without sorting the register by label: one pass over the table gives each active voter's area by
// rowid, and a merge of the voter-id index with the election's marks, both read in id order,
// credits each mark to its voter's area. The result is the same: "total" counts the voters of a
// label, "voted" those of them with a mark, labels compare exactly, an empty area is "Unassigned",
// and areas are ordered by their stored value ignoring ASCII case (a label holding both empty and
// literal "Unassigned" values orders by the empty one, so it comes first).
Result<TurnoutSummary> turnoutFromRegister(const Context& ctx, Store& store, const storage::LocalContext& lc,
                                           std::string_view electionID) {
  return store.withConn(ctx, [&](Conn& c) -> Result<TurnoutSummary> {
    auto n = c.queryInt("SELECT COUNT(*) FROM elections WHERE id=? AND profile_id=?", electionID, lc.profileID);
    if (!n.ok() || *n != 1) return errElectionNotFound;

    TurnoutSummary t;
    t.ElectionID = std::string(electionID);
    struct Area {
      std::string orderKey;  // the stored value the area sorts by
      int64_t total = 0;
      int64_t voted = 0;
    };
    TextIndex labels;
    std::vector<Area> areas;
    AreaByRow areaOf;
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT rowid, pa FROM voters WHERE +profile_id=? AND active=1"));
      st.bind(1, lc.profileID);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        std::string_view pa = st.textView(1);
        size_t i = labels.intern(pa.empty() ? std::string_view(kUnassigned) : pa);
        if (i == areas.size()) areas.push_back(Area{std::string(pa)});
        if (pa.empty()) areas[i].orderKey.clear();
        areas[i].total++;
        areaOf.add(st.int64(0), static_cast<uint32_t>(i));
        t.Total++;
      }
    }
    {
      TOVANA_ASSIGN(Stmt ids, c.prepare("SELECT id, rowid FROM voters ORDER BY id"));
      TOVANA_ASSIGN(Stmt marks, c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? "
                                          "ORDER BY voter_id"));
      marks.bind(1, electionID);
      TOVANA_ASSIGN(bool haveVoter, ids.step());
      for (;;) {
        TOVANA_ASSIGN(bool haveMark, marks.step());
        if (!haveMark) break;
        t.Voted++;
        std::string_view mark = marks.textView(0);
        while (haveVoter && ids.textView(0) < mark) {
          TOVANA_ASSIGN(haveVoter, ids.step());
        }
        if (haveVoter && ids.textView(0) == mark) {
          if (uint32_t i = areaOf.find(ids.int64(1)); i != AreaByRow::kNone) areas[i].voted++;
        }
      }
    }
    t.Remaining = t.Total - t.Voted;
    t.Percent = percentOf(t.Voted, t.Total);

    std::vector<size_t> order(areas.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return nocaseCompare(areas[x].orderKey, areas[y].orderKey) < 0;
    });
    t.Areas.reserve(areas.size());
    for (size_t i : order) {
      const Area& a = areas[i];
      t.Areas.push_back(
          TurnoutArea{std::string(labels.key(i)), a.total, a.voted, a.total - a.voted, percentOf(a.voted, a.total)});
    }
    return t;
  });
}


Result<TurnoutSummary> Turnout(const Context& ctx, Store& store, const storage::LocalContext& lc,
                               std::string_view electionID) {
  TOVANA_ASSIGN(auto answer,
                store.withConn(ctx, [&](Conn& c) { return keptTurnoutIfRead(c, lc.profileID, electionID); }));
  if (!answer) return turnoutAfterCatchUp(ctx, store, lc.profileID, electionID);
  return std::move(*answer);
}

nlohmann::ordered_json toJSON(const Election& e) {
  return {{"id", e.ID},
          {"name", e.Name},
          {"election_date", e.ElectionDate},
          {"status", e.Status},
          {"created_at", formatTimestamp(e.CreatedAt)},
          {"updated_at", formatTimestamp(e.UpdatedAt)}};
}

nlohmann::ordered_json toJSON(const std::vector<Election>& list) {
  return jsonArray(list, [](const Election& e) { return toJSON(e); });
}

nlohmann::ordered_json toJSON(const TurnoutArea& a) {
  return {{"pa", a.PA}, {"total", a.Total}, {"voted", a.Voted}, {"remaining", a.Remaining}, {"percent", a.Percent}};
}

nlohmann::ordered_json toJSON(const TurnoutSummary& t) {
  return {{"election_id", t.ElectionID},
          {"total", t.Total},
          {"voted", t.Voted},
          {"remaining", t.Remaining},
          {"percent", t.Percent},
          {"areas", jsonArray(t.Areas, [](const TurnoutArea& a) { return toJSON(a); })}};
}

}  // namespace tovana::domain
