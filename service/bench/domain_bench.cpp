// Register operations on 100,000 voters in 60 polling areas with an active election and 40% of
// the voters marked: the same workload on the encrypted file layer and on the plain one, plus the
// plain queries in their straightforward form (count and page apart, LOWER() on every searched
// column, turnout as one grouped LEFT JOIN) as the anchor. Prints medians in milliseconds.
//
//   domain_bench [voters] [calls]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/secure_bytes.h"
#include "common/text.h"
#include "domain/audit.h"
#include "domain/elections.h"
#include "domain/queries.h"
#include "domain/reports.h"
#include "domain/summary.h"
#include "domain/voters.h"
#include "storage/store.h"
#include "storage/xts_vfs.h"
#include "support/test_support.h"

#include "bench_setup.h"

namespace {

using namespace tovana;
using namespace tovana::domain;
using storage::Conn;
using storage::Stmt;
using storage::Store;

using bench::die;
using bench::must;

// One store with the state the timings need. `unmarked` shrinks as the mark timing uses voters up.
struct Workspace {
  std::string label;
  storage::StorePtr store;
  storage::LocalContext lc{"profile-local", "admin-1"};
  std::string election;
  std::vector<std::string> unmarked;  // voters left to mark, in a fixed random order
};

// Surnames join one part from each of these two lists, drawn independently.
const char* const kSyllA[] = {"Smi", "Jo",  "Wil", "Brow", "Tay", "And", "Tho", "Mar", "Gar", "Rob",
                              "Cla", "Lew", "Lee", "Wal",  "Hal", "All", "You", "Her", "Kin", "Wri"};
const char* const kSyllB[] = {"th", "nes", "liams", "n", "lor", "erson", "mas", "tin", "cia", "inson",
                              "rk", "is",  "",      "ker", "l", "en",    "ng",  "dez", "g",   "ght"};
const char* const kFirst[] = {"Ann", "Robert", "Maria", "John", "Grace", "Peter", "Lucia", "Samuel", "Ruth", "Kofi",
                              "Amara", "Joseph", "Leah", "Daniel", "Esther", "Marcus", "Nia", "Paul", "Zara", "Ivan"};
const char* const kStreet[] = {"Main", "Church", "Smithfield", "Harbour", "Hill", "Market", "Station", "Park",
                               "Bay", "Mill"};

// Each call seeds a new generator with 7, so both workspaces draw the same names, areas and marked
// positions in the same order. The ids come from newID.
void populate(const Context& ctx, Workspace& w, int voters) {
  Store& s = *w.store;
  const std::string at = formatTimestamp(s.now());
  must(s.withConn(ctx, [&](Conn& c) { return bench::insertSetUpRows(c, at); }), "set-up rows");

  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> ids;
  // 2,000 voters per transaction: 100,000 voters take 50 transactions.
  const int kBatch = 2000;
  for (int start = 0; start < voters; start += kBatch) {
    must(s.transaction(ctx, [&](Conn& tx) -> Status {
           for (int i = start; i < std::min(voters, start + kBatch); i++) {
             VoterInput in;
             in.Regnum = fmt::format("K{:07d}", i);
             in.LastName = std::string(kSyllA[pick(20)]) + kSyllB[pick(20)];
             in.FirstName = kFirst[pick(20)];
             in.MiddleName = pick(3) == 0 ? kFirst[pick(20)] : "";
             in.Street = fmt::format("{} {}", kStreet[pick(10)], pick(2) ? "Road" : "Street");
             in.HouseNo = std::to_string(1 + pick(300));
             // Areas run "Area 01" to "Area 60" and zones "Zone 1" to "Zone 12".
             in.PA = fmt::format("Area {:02d}", 1 + pick(60));
             in.Zone = fmt::format("Zone {}", 1 + pick(12));
             in.Gender = pick(2) ? "F" : "M";
             in.VotePreference = std::vector<const char*>{"Yes", "No", "Undecided", ""}[pick(4)];
             // Days stop at 28, so every month gives a valid date. Age is drawn separately and
             // need not match the birth date.
             in.BirthDate = fmt::format("{}-{:02d}-{:02d}", 1940 + pick(66), 1 + pick(12), 1 + pick(28));
             in.Age = static_cast<int64_t>(18 + pick(80));
             TOVANA_ASSIGN(std::string id, newID());
             Instant now = s.now();
             TOVANA_TRY(insertVoter(tx, id, w.lc.profileID, in, now));
             // Each voter gets an audit row with import as its source, as an import would give it.
             TOVANA_TRY(insertAudit(ctx, tx, w.lc.profileID, w.lc.adminID, "voter.created", "voter", id,
                                    kSourceImport, {"all"}, "Voter record created", now));
             ids.push_back(id);
           }
           return {};
         }),
         "voters");
  }

  Election e = must(CreateElection(ctx, s, w.lc, "General", "2026-05-04"), "election");
  must(SetElectionStatus(ctx, s, w.lc, e.ID, "active"), "activate");
  w.election = e.ID;
  std::shuffle(ids.begin(), ids.end(), rng);
  // The first 40 % of the shuffled ids are marked: 40,000 of 100,000. Rows go straight into the
  // status, event and audit tables rather than through the mark routine.
  const size_t marked = ids.size() * 4 / 10;
  for (size_t start = 0; start < marked; start += kBatch) {
    must(s.transaction(ctx, [&](Conn& tx) -> Status {
           for (size_t i = start; i < std::min(marked, start + kBatch); i++) {
             Instant now = s.now();
             std::string t = formatTimestamp(now);
             TOVANA_TRY(tx.run("INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by, source) "
                               "VALUES(?, ?, ?, ?, 'desktop')",
                               e.ID, ids[i], t, w.lc.adminID));
             TOVANA_ASSIGN(std::string ev, newID());
             TOVANA_TRY(tx.run("INSERT INTO vote_events(id, election_id, voter_id, actor_admin_id, action, reason, "
                               "occurred_at) VALUES(?, ?, ?, ?, 'marked', '', ?)",
                               ev, e.ID, ids[i], w.lc.adminID, t));
             TOVANA_TRY(insertAudit(ctx, tx, w.lc.profileID, w.lc.adminID, "vote.marked", "voter", ids[i],
                                    kSourceDesktop, {"vote_status"}, "Voter marked as voted", now));
           }
           return {};
         }),
         "marks");
  }
  // The remaining ids, in shuffled order, are the supply for the mark timing.
  w.unmarked.assign(ids.begin() + static_cast<long>(marked), ids.end());
  must(s.Checkpoint(ctx), "checkpoint");
}

// ---- The anchor: the plain queries in their straightforward form. ----

std::string asWritten(std::string where) {
  const std::string fast =
      "(folded_like(regnum, ?) OR folded_like(first_name, ?) OR folded_like(middle_name, ?) OR "
      "folded_like(last_name, ?) OR folded_like(other_name, ?) OR folded_like(street, ?))";
  const std::string slow =
      "(LOWER(regnum) LIKE ? OR LOWER(first_name) LIKE ? OR LOWER(middle_name) LIKE ? OR LOWER(last_name) LIKE ? OR "
      "LOWER(other_name) LIKE ? OR LOWER(street) LIKE ?)";
  if (auto p = where.find(fast); p != std::string::npos) where.replace(p, fast.size(), slow);
  if (where.rfind("WHERE +", 0) == 0) where.erase(6, 1);
  return where;
}

// Counts and pages in two separate statements. It then sets each row's Marked flag by loading
// every marked voter id of the election into a set, about 40,000 ids even for a 25-row page.
Result<VoterPage> anchorListVoters(const Context& ctx, Store& s, const storage::LocalContext& lc,
                                   const VoterFilters& f) {
  VoterWhere w = buildVoterWhere(lc.profileID, f);
  w.sql = asWritten(w.sql);
  return s.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    VoterPage p;
    p.Page = clampPage(f.Page);
    p.PageSize = clampPageSize(f.PageSize);
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*) FROM voters " + w.sql));
      bindArgs(st, w.args);
      TOVANA_ASSIGN(bool row, st.step());
      p.Total = row ? st.int64(0) : 0;
    }
    {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM voters {}{} LIMIT ? OFFSET ?",
                                                    voterSelectColumns(), w.sql, kVoterOrderBy)));
      int i = bindArgs(st, w.args);
      st.bind(i++, p.PageSize);
      // Page 2000 at 50 rows gives offset 99,950.
      st.bind(i++, (p.Page - 1) * p.PageSize);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        TOVANA_ASSIGN(Voter v, scanVoter(st));
        p.Items.push_back(std::move(v));
      }
    }
    if (!f.ElectionID.empty() && !p.Items.empty()) {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=?"));
      st.bind(1, f.ElectionID);
      std::unordered_set<std::string> marked;
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        marked.insert(st.text(0));
      }
      for (auto& v : p.Items) v.Marked = marked.count(v.ID) > 0;
    }
    return p;
  });
}

// The total is the active voters of the profile. Voted is every status row of the election. Areas
// come from one LEFT JOIN in which COUNT(s.voter_id) counts only matched rows, and an empty area
// is shown as "Unassigned".
Result<TurnoutSummary> anchorTurnout(const Context& ctx, Store& s, const storage::LocalContext& lc,
                                     const std::string& election) {
  return s.withConn(ctx, [&](Conn& c) -> Result<TurnoutSummary> {
    TOVANA_ASSIGN(int64_t n, c.queryInt("SELECT COUNT(*) FROM elections WHERE id=? AND profile_id=?", election,
                                        lc.profileID));
    // An election id that is missing, or belongs to another profile, is an error rather than an
    // empty summary.
    if (n != 1) return Error("election was not found");
    TurnoutSummary t;
    t.ElectionID = election;
    TOVANA_ASSIGN(t.Total, c.queryInt("SELECT COUNT(*) FROM voters WHERE profile_id=? AND active=1", lc.profileID));
    TOVANA_ASSIGN(t.Voted, c.queryInt("SELECT COUNT(*) FROM election_voter_status WHERE election_id=?", election));
    t.Remaining = t.Total - t.Voted;
    t.Percent = percentOf(t.Voted, t.Total);
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COALESCE(NULLIF(v.pa, ''), 'Unassigned') AS label, COUNT(v.id), "
                                     "COUNT(s.voter_id) FROM voters v LEFT JOIN election_voter_status s ON "
                                     "s.voter_id = v.id AND s.election_id = ? WHERE v.profile_id = ? AND v.active = 1 "
                                     "GROUP BY label ORDER BY v.pa COLLATE NOCASE"));
    st.bindAll(election, lc.profileID);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      int64_t total = st.int64(1), voted = st.int64(2);
      t.Areas.push_back({st.text(0), total, voted, total - voted, percentOf(voted, total)});
    }
    return t;
  });
}

// The mark's transaction has no rewrite; only its turnout differs.
Result<TurnoutSummary> anchorMark(const Context& ctx, Store& s, const storage::LocalContext& lc,
                                  const std::string& election, const std::string& voter) {
  TOVANA_TRY(recordMark(ctx, s, lc, election, voter));
  return anchorTurnout(ctx, s, lc, election);
}

Result<WorkspaceSummary> anchorSummary(const Context& ctx, Store& s, const storage::LocalContext& lc) {
  return s.withConn(ctx, [&](Conn& c) -> Result<WorkspaceSummary> {
    WorkspaceSummary out;
    // One scan gives all three counts. NULLIF turns empty areas and zones into NULL, which
    // COUNT(DISTINCT) skips.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*), COUNT(DISTINCT NULLIF(pa,'')), COUNT(DISTINCT NULLIF(zone,'')) "
                                     "FROM voters WHERE profile_id=? AND active=1"));
    st.bind(1, lc.profileID);
    TOVANA_ASSIGN(bool row, st.step());
    if (row) out.Voters = st.int64(0), out.PollingAreas = st.int64(1), out.Zones = st.int64(2);
    TOVANA_ASSIGN(out.Elections, c.queryInt("SELECT COUNT(*) FROM elections WHERE profile_id=?", lc.profileID));
    TOVANA_ASSIGN(Stmt a, c.prepare("SELECT id, name, election_date, status, created_at, updated_at FROM elections "
                                    "WHERE profile_id=? AND status='active' LIMIT 1"));
    a.bind(1, lc.profileID);
    TOVANA_ASSIGN(bool found, a.step());
    if (found) out.ActiveElection = scanElection(a);
    return out;
  });
}

// Counts the total, then groups by the report's column. Column names come from kReportTypes and
// are formatted into the SQL text, not bound. Each group's percent is taken of the filtered total.
Result<ReportSummary> anchorReport(const Context& ctx, Store& s, const storage::LocalContext& lc, const char* type,
                                   const char* column, const VoterFilters& f) {
  VoterWhere w = buildVoterWhere(lc.profileID, f);
  w.sql = asWritten(w.sql);
  return s.withConn(ctx, [&](Conn& c) -> Result<ReportSummary> {
    ReportSummary r;
    r.Type = type;
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*) FROM voters " + w.sql));
      bindArgs(st, w.args);
      TOVANA_ASSIGN(bool row, st.step());
      r.Total = row ? st.int64(0) : 0;
    }
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT COALESCE(NULLIF({0},''),'Unassigned'), COUNT(*) FROM voters "
                                                 "{1} GROUP BY {0} ORDER BY COUNT(*) DESC, {0} COLLATE NOCASE",
                                                 column, w.sql)));
    bindArgs(st, w.args);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return r;
      int64_t n = st.int64(1);
      r.Groups.push_back({st.text(0), n, percentOf(n, r.Total)});
    }
  });
}

// One DISTINCT query per column, leaving out empty values, each sorted without regard to case.
Result<VoterOptions> anchorOptions(const Context& ctx, Store& s, const storage::LocalContext& lc) {
  return s.withConn(ctx, [&](Conn& c) -> Result<VoterOptions> {
    VoterOptions out;
    const std::pair<const char*, std::vector<std::string>*> lists[] = {
        {"pa", &out.PollingAreas}, {"zone", &out.Zones}, {"gender", &out.Genders},
        {"vote_preference", &out.VotePreferences}};
    for (const auto& [col, list] : lists) {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT DISTINCT {0} FROM voters WHERE profile_id=? AND active=1 "
                                                   "AND {0}!='' ORDER BY {0} COLLATE NOCASE",
                                                   col)));
      st.bind(1, lc.profileID);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        list->push_back(st.text(0));
      }
    }
    return out;
  });
}

// ---- Timing ----

double medianMs(int calls, const std::function<void(int)>& call) {
  call(0);  // warm the page cache and the statement cache
  std::vector<double> ms;
  for (int i = 1; i <= calls; i++) {
    auto t0 = std::chrono::steady_clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Cycled by i % 5, so repeated calls do not all hit the same search text.
const char* const kQueries[] = {"smi", "ann", "rob", "lee", "wil"};

// Given an election, the search also keeps only the voters not yet marked in it.
VoterFilters searchFilters(int i, const std::string& election) {
  VoterFilters f;
  f.Search = kQueries[i % 5];
  f.PageSize = 25;
  if (!election.empty()) {
    f.ElectionID = election;
    f.VoteStatus = "unmarked";
  }
  return f;
}

// One result row; `ms` holds one median per column: "encrypted", "plain" and "anchor".
struct Row {
  std::string name;
  double target;  // ms, 0 when none
  std::map<std::string, double> ms;
};

// Rows are matched by name: the first measure creates each row with its target, and later ones add
// their own column. `next` counts the unmarked voters the mark timing used, one per call including
// the warm-up, so 40 calls use 41.
void measure(const Context& ctx, Workspace& w, int calls, std::vector<Row>& rows, bool anchor) {
  Store& s = *w.store;
  const std::string col = anchor ? "anchor" : w.label;
  size_t next = 0;
  auto add = [&](const std::string& name, double target, const std::function<void(int)>& call) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
    if (it == rows.end()) it = rows.insert(rows.end(), Row{name, target, {}});
    it->ms[col] = medianMs(calls, call);
  };
  auto list = [&](const VoterFilters& f) {
    return anchor ? anchorListVoters(ctx, s, w.lc, f) : ListVoters(ctx, s, w.lc, f);
  };
  add("search, 25 rows", 60, [&](int i) { must(list(searchFilters(i, "")), "search"); });
  add("search + election filter", 60, [&](int i) { must(list(searchFilters(i, w.election)), "search"); });
  add("list, no filter, page 1", 0, [&](int) { must(list(VoterFilters{}), "list"); });
  add("list, no filter, page 2000", 0, [&](int) {
    VoterFilters f;
    f.Page = 2000;
    f.PageSize = 50;
    must(list(f), "list");
  });
  add("mark + turnout", 40, [&](int) {
    // at() throws once the supply of unmarked voters runs out.
    const std::string& v = w.unmarked.at(next++);
    must(anchor ? anchorMark(ctx, s, w.lc, w.election, v) : MarkVoter(ctx, s, w.lc, w.election, v), "mark");
  });
  add("turnout", 0, [&](int) {
    must(anchor ? anchorTurnout(ctx, s, w.lc, w.election) : Turnout(ctx, s, w.lc, w.election), "turnout");
  });
  add("workspace summary", 80, [&](int) {
    must(anchor ? anchorSummary(ctx, s, w.lc) : GetWorkspaceSummary(ctx, s, w.lc), "summary");
  });
  // The lambda refers to this iteration's t and f. That holds because add times it to completion
  // before the loop moves on. Only the birthday report gets a birth month.
  for (const auto& t : kReportTypes) {
    VoterFilters f;
    if (std::string(t.type) == "birthday") f.BirthMonth = 3;
    add(fmt::format("report {}", t.type), 80, [&](int) {
      must(anchor ? anchorReport(ctx, s, w.lc, t.type, t.column, f) : Report(ctx, s, w.lc, t.type, f), "report");
    });
  }
  add("voter options", 0, [&](int) {
    must(anchor ? anchorOptions(ctx, s, w.lc) : ListVoterOptions(ctx, s, w.lc), "options");
  });
  // The audit listing runs the same statements in both forms.
  add("audit page", 0, [&](int) { must(ListAuditFiltered(ctx, s, w.lc, "", "", "", "", "", 1, 25), "audit"); });
  add("audit, action + actor + days", 0, [&](int) {
    must(ListAuditFiltered(ctx, s, w.lc, "vote.marked", "clerk", "", "2026-01-01", "2030-12-31", 2, 25), "audit");
  });
  // The used voters are dropped so a later measure on the same workspace marks fresh ones. The
  // plain store is measured twice.
  w.unmarked.erase(w.unmarked.begin(), w.unmarked.begin() + static_cast<long>(next));
}

// The rewrites must give exactly the anchor's answers.
void checkSameAnswers(const Context& ctx, Workspace& w) {
  for (int i = 0; i < 5; i++) {
    for (const std::string& e : {std::string(), w.election}) {
      VoterFilters f = searchFilters(i, e);
      auto a = must(ListVoters(ctx, *w.store, w.lc, f), "list");
      auto b = must(anchorListVoters(ctx, *w.store, w.lc, f), "anchor list");
      if (toJSON(a).dump() != toJSON(b).dump()) {
        std::fprintf(stderr, "voter page differs from the anchor for \"%s\"\n", f.Search.c_str());
        std::exit(1);
      }
    }
  }
  auto same = [](const nlohmann::ordered_json& a, const nlohmann::ordered_json& b, const std::string& what) {
    if (a.dump() == b.dump()) return;
    std::fprintf(stderr, "%s differs from the anchor\n", what.c_str());
    std::exit(1);
  };
  same(toJSON(must(Turnout(ctx, *w.store, w.lc, w.election), "turnout")),
       toJSON(must(anchorTurnout(ctx, *w.store, w.lc, w.election), "anchor turnout")), "turnout");
  same(toJSON(must(GetWorkspaceSummary(ctx, *w.store, w.lc), "summary")),
       toJSON(must(anchorSummary(ctx, *w.store, w.lc), "anchor summary")), "summary");
  same(toJSON(must(ListVoterOptions(ctx, *w.store, w.lc), "options")),
       toJSON(must(anchorOptions(ctx, *w.store, w.lc), "anchor options")), "options");
  // Every report type is checked here with birth month 3, not only the birthday report.
  for (const auto& t : kReportTypes) {
    VoterFilters f;
    f.BirthMonth = 3;
    same(toJSON(must(Report(ctx, *w.store, w.lc, t.type, f), "report")),
         toJSON(must(anchorReport(ctx, *w.store, w.lc, t.type, t.column, f), "anchor report")), t.type);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int voters = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 40;
  Context ctx = Context::background();
  tovana::testing::TempDir dir;

  Workspace enc, plain;
  enc.label = "encrypted";
  plain.label = "plain";
  // A fresh random key each run; the encrypted workspace is thrown away with the temporary
  // directory.
  SecureBytes key(storage::kDatabaseKeySize);
  must(randomBytes(key.data(), key.size()), "key");
  enc.store = must(storage::openEncryptedStore(ctx, dir.file("enc/workspace.db"), key), "open encrypted");
  plain.store = must(storage::OpenStore(ctx, dir.file("plain")), "open plain");
  // The plain store takes the encrypted store's connection settings, so only the file layer differs.
  for (const char* pragma : {"temp_store", "secure_delete", "synchronous", "cache_size", "wal_autocheckpoint"}) {
    int64_t v = must(enc.store->withConn(ctx, [&](Conn& c) { return c.queryInt(fmt::format("PRAGMA {}", pragma)); }),
                     pragma);
    must(plain.store->withConn(ctx, [&](Conn& c) { return c.exec(fmt::format("PRAGMA {}={}", pragma, v)); }), pragma);
    std::printf("%s=%lld ", pragma, static_cast<long long>(v));
  }
  std::printf("\n");
  // Shows whether the file layer really encrypts; if it only passes data through, the two columns
  // compare the same work.
  std::printf("file layer encrypts: %s\n", storage::xtsVfsEncrypts() ? "yes" : "no (pass-through)");

  for (Workspace* w : {&enc, &plain}) {
    auto t0 = std::chrono::steady_clock::now();
    populate(ctx, *w, voters);
    std::printf("%s: %d voters, %zu marked, built in %.1f s\n", w->label.c_str(), voters,
                static_cast<size_t>(voters) - w->unmarked.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Checked before timing, while both forms see the same data.
  checkSameAnswers(ctx, plain);
  std::printf("voter pages, turnout, summary, options and reports equal the anchor's: yes\n");

  std::vector<Row> rows;
  measure(ctx, enc, calls, rows, false);
  measure(ctx, plain, calls, rows, false);
  // The anchor runs on the plain store after its own timing, so that store then holds about calls
  // + 1 more marks.
  measure(ctx, plain, calls, rows, true);

  std::printf("\nmedian of %d calls, ms        encrypted     plain    anchor(plain)  enc/plain  target\n", calls);
  for (const auto& r : rows) {
    // at() needs all three columns; every measure adds every row, so each is present.
    double e = r.ms.at("encrypted"), p = r.ms.at("plain"), a = r.ms.at("anchor");
    std::printf("%-30s %9.2f %9.2f %12.2f %10.2f   %s\n", r.name.c_str(), e, p, a, e / p,
                r.target > 0 ? fmt::format("< {:.0f}", r.target).c_str() : "-");
  }
  return 0;
}
