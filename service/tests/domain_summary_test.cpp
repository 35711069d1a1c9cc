#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <limits>

#include <nlohmann/json.hpp>

#include "domain/audit.h"
#include "domain/reports.h"
#include "domain/summary.h"
#include "domain_fixture.h"
#include "storage/audit_copy.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;
using testing::instantOf;

class SummaryTest : public DomainTest {
 protected:
  Voter add(const std::string& regnum, std::function<void(VoterInput&)> edit) {
    VoterInput in = voterInput(regnum);
    edit(in);
    return createVoter(in);
  }

  // An audit row at a chosen instant, written the way every change writes one.
  void audit(const char* at, const char* action = "voter.updated", const char* entityType = "voter",
             const char* admin = "admin-1") {
    auto r = store->transaction(ctx, [&](storage::Conn& tx) {
      return insertAudit(ctx, tx, lc.profileID, admin, action, entityType, "entity-1", kSourceDesktop, {"zone"},
                         "Voter record updated", instantOf(at));
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  AuditPage list(const char* action, const char* actor, const char* entity, const char* from, const char* to,
                 int64_t page = 1, int64_t size = 100) {
    auto p = ListAuditFiltered(ctx, *store, lc, action, actor, entity, from, to, page, size);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? *p : AuditPage{};
  }
};

TEST_F(SummaryTest, WorkspaceCounts) {
  auto empty = GetWorkspaceSummary(ctx, *store, lc);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toJSON(*empty).dump(), R"({"voters":0,"polling_areas":0,"zones":0,"elections":0})");

  add("S1", [](VoterInput& v) { v.PA = "North"; v.Zone = "A"; });
  add("S2", [](VoterInput& v) { v.PA = "north"; v.Zone = "A"; });
  add("S3", [](VoterInput& v) { v.PA = ""; });
  Voter hidden = add("S4", [](VoterInput& v) { v.PA = "Hidden"; v.Zone = "Hidden"; });
  exec("UPDATE voters SET active=0 WHERE id=?", hidden.ID);
  ASSERT_TRUE(CreateElection(ctx, *store, lc, "Draft", "2026-01-01").ok());
  auto active = CreateElection(ctx, *store, lc, "Now", "2026-05-04");
  ASSERT_TRUE(active.ok());
  auto set = SetElectionStatus(ctx, *store, lc, active->ID, "active");
  ASSERT_TRUE(set.ok());

  auto s = GetWorkspaceSummary(ctx, *store, lc);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Voters, 3);
  EXPECT_EQ(s->PollingAreas, 2);
  EXPECT_EQ(s->Zones, 1);
  EXPECT_EQ(s->Elections, 2);
  ASSERT_TRUE(s->ActiveElection.has_value());
  EXPECT_EQ(toJSON(*s)["active_election"].dump(), toJSON(*set).dump());
}

TEST_F(SummaryTest, ReportsGroupByTheirColumn) {
  add("Z1", [](VoterInput& v) { v.Zone = "A"; v.PA = "P1"; v.BirthDate = "1990-03-01"; });
  add("Z2", [](VoterInput& v) { v.Zone = "A"; v.PA = "P2"; v.BirthDate = "1991-03-02"; });
  add("Z3", [](VoterInput& v) { v.Zone = "B"; v.PA = "P2"; v.BirthDate = "1992-04-01"; });
  add("Z4", [](VoterInput& v) { v.Zone = ""; v.PA = "P2"; v.VotePreference = "Yes"; });

  auto zone = Report(ctx, *store, lc, "zone", {});
  ASSERT_TRUE(zone.ok()) << zone.error().text();
  EXPECT_EQ(toJSON(*zone).dump(),
            R"({"type":"zone","total":4,"groups":[{"label":"A","count":2,"percent":50.0},)"
            R"({"label":"Unassigned","count":1,"percent":25.0},{"label":"B","count":1,"percent":25.0}]})");

  VoterFilters march;
  march.BirthMonth = 3;
  march.Page = 5;  // paging is ignored
  march.PageSize = 1;
  auto birthday = Report(ctx, *store, lc, "birthday", march);
  ASSERT_TRUE(birthday.ok());
  EXPECT_EQ(birthday->Total, 2);
  ASSERT_EQ(birthday->Groups.size(), 2u);
  EXPECT_EQ(birthday->Groups[0].Label, "P1");  // equal counts: stored value, ignoring case
  EXPECT_EQ(birthday->Groups[1].Label, "P2");

  auto prefs = Report(ctx, *store, lc, "vote_preference", {});
  ASSERT_TRUE(prefs.ok());
  ASSERT_EQ(prefs->Groups.size(), 2u);
  EXPECT_EQ(prefs->Groups[0].Label, "Unassigned");
  EXPECT_EQ(prefs->Groups[0].Count, 3);
  EXPECT_DOUBLE_EQ(prefs->Groups[1].Percent, 25);

  for (const char* type : {"polling_area", "voter_universe"}) {
    auto r = Report(ctx, *store, lc, type, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Type, type);
    ASSERT_EQ(r->Groups.size(), 2u);
    EXPECT_EQ(r->Groups[0].Label, "P2");
    EXPECT_EQ(r->Groups[0].Count, 3);
  }

  VoterFilters nobody;
  nobody.Search = "no such voter";
  auto none = Report(ctx, *store, lc, "zone", nobody);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(toJSON(*none).dump(), R"({"type":"zone","total":0,"groups":[]})");

  // A month outside 1..12 passes the birthday check but filters nothing.
  VoterFilters month13;
  month13.BirthMonth = 13;
  auto wide = Report(ctx, *store, lc, "birthday", month13);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->Total, 4);

  struct Case {
    const char* type;
    int64_t month;
    const char* want;
  } failures[] = {
      {"Zone", 0, "report type is invalid"},
      {"turnout", 0, "report type is invalid"},
      {" zone", 0, "report type is invalid"},
      {"pa); DROP TABLE voters; --", 0, "report type is invalid"},
      {"birthday", 0, "birthday report requires a month"},
  };
  for (const auto& c : failures) {
    VoterFilters f;
    f.BirthMonth = c.month;
    auto r = Report(ctx, *store, lc, c.type, f);
    ASSERT_FALSE(r.ok()) << c.type;
    EXPECT_EQ(r.error().text(), c.want);
    // The routes that only need the check get the same refusal without a report being computed.
    auto checked = CheckReport(c.type, f);
    ASSERT_FALSE(checked.ok()) << c.type;
    EXPECT_EQ(checked.error().text(), c.want);
  }
  VoterFilters inMarch;
  inMarch.BirthMonth = 3;
  for (const auto& t : kReportTypes) EXPECT_TRUE(CheckReport(t.type, inMarch).ok()) << t.type;
}

// Groups are counted in one pass outside the engine; they must come out as the grouped statement
// gives them, ties included (equal counts by stored value ignoring ASCII case, so the empty value
// first and non-ASCII letters after "z").
TEST_F(SummaryTest, ReportMatchesTheGroupedStatement) {
  const std::vector<std::pair<std::string, int>> zones = {{"A", 5}, {"a", 3}, {"", 4},       {"Unassigned", 4},
                                                           {"b", 4}, {"B", 2}, {"\u00dc", 4}, {"\u00fc", 1},
                                                           {"z", 4}};
  int n = 0;
  for (const auto& [zone, times] : zones) {
    for (int i = 0; i < times; i++) {
      add(fmt::format("G{}", n), [&, &zone = zone](VoterInput& v) { v.Zone = zone; v.Gender = n++ % 2 ? "F" : "M"; });
    }
  }
  for (const char* gender : {"", "f"}) {
    VoterFilters f;
    f.Gender = gender;
    auto r = Report(ctx, *store, lc, "zone", f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    VoterWhere w = buildVoterWhere(lc.profileID, f);
    auto want = store->withConn(ctx, [&](storage::Conn& c) -> Result<std::vector<std::pair<std::string, int64_t>>> {
      TOVANA_ASSIGN(auto st, c.prepare("SELECT COALESCE(NULLIF(zone,''),'Unassigned'), COUNT(*) FROM voters " + w.sql +
                                       " GROUP BY zone ORDER BY COUNT(*) DESC, zone COLLATE NOCASE"));
      bindArgs(st, w.args);
      std::vector<std::pair<std::string, int64_t>> out;
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) return out;
        out.emplace_back(st.text(0), st.int64(1));
      }
    });
    ASSERT_TRUE(want.ok()) << want.error().text();
    std::vector<std::pair<std::string, int64_t>> got;
    int64_t sum = 0;
    for (const auto& g : r->Groups) {
      got.emplace_back(g.Label, g.Count);
      sum += g.Count;
      EXPECT_DOUBLE_EQ(g.Percent, percentOf(g.Count, r->Total));
    }
    EXPECT_EQ(got, *want) << "gender " << gender;
    EXPECT_EQ(sum, r->Total);
  }
  auto all = Report(ctx, *store, lc, "zone", {});
  ASSERT_TRUE(all.ok());
  std::vector<std::string> labels;
  for (const auto& g : all->Groups) labels.push_back(g.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "Unassigned", "b", "Unassigned", "z", "\u00dc", "a", "B",
                                              "\u00fc"}));
}

TEST_F(SummaryTest, AuditDayBoundsAndFilters) {
  audit("2026-12-30T23:59:59.999999999Z");
  audit("2026-12-31T00:00:00Z");
  audit("2026-12-31T00:00:00.5Z");  // after the day's start, although "." sorts before "Z"
  audit("2026-12-31T23:59:59.999999999Z");
  audit("2027-01-01T00:00:00Z");
  audit("2027-01-01T00:00:00.25Z", "voter.created");
  audit("2027-02-01T10:00:00Z", "election.created", "election");

  struct Case {
    const char* name;
    const char* action;
    const char* actor;
    const char* entity;
    const char* from;
    const char* to;
    int64_t total;
  } cases[] = {
      {"no filters", "", "", "", "", "", 7},
      {"one day, both ends", "", "", "", "2026-12-31", " 2026-12-31 ", 3},
      {"from a day on", "", "", "", "2027-01-01", "", 3},
      {"up to a day", "", "", "", "", "2026-12-30", 1},
      {"last day has no upper bound", "", "", "", "2027-01-01", "9999-12-31", 3},
      {"from after to", "", "", "", "2027-01-02", "2027-01-01", 0},
      {"action exact", " voter.created ", "", "", "", "", 1},
      {"action case matters", "Voter.Created", "", "", "", "", 0},
      {"entity type", "", "", "election", "", "", 1},
      {"actor part of the name, ASCII case", "", "CLERK", "", "", "", 7},
      {"actor underscore wildcard", "", "h_ad", "", "", "", 7},
      {"actor no match", "", "remote", "", "", "", 0},
  };
  for (const auto& c : cases) {
    AuditPage p = list(c.action, c.actor, c.entity, c.from, c.to);
    EXPECT_EQ(p.Total, c.total) << c.name;
    EXPECT_EQ(static_cast<int64_t>(p.Items.size()), c.total) << c.name;
  }

  AuditPage day = list("", "", "", "2026-12-31", "2026-12-31");
  ASSERT_EQ(day.Items.size(), 3u);
  EXPECT_EQ(formatTimestamp(day.Items[0].CreatedAt), "2026-12-31T23:59:59.999999999Z");
  EXPECT_EQ(day.Items[0].ActorName, "Head Clerk");
  EXPECT_EQ(day.Items[0].ChangedFields, (std::vector<std::string>{"zone"}));

  for (const auto& [from, to, want] : {std::tuple{"2026-13-01", "", "audit start date must use YYYY-MM-DD"},
                                       std::tuple{"2026-1-01", "", "audit start date must use YYYY-MM-DD"},
                                       std::tuple{"", "2026-02-30", "audit end date must use YYYY-MM-DD"},
                                       std::tuple{"x", "y", "audit start date must use YYYY-MM-DD"}}) {
    auto r = ListAuditFiltered(ctx, *store, lc, "", "", "", from, to, 1, 25);
    ASSERT_FALSE(r.ok()) << from << " " << to;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(SummaryTest, AuditPagingAndUndecodableFields) {
  for (int i = 0; i < 60; i++) audit(fmt::format("2026-03-01T10:{:02d}:00Z", i).c_str());
  AuditPage third = list("", "", "", "", "", 3, 25);
  EXPECT_EQ(third.Total, 60);
  EXPECT_EQ(third.Page, 3);
  ASSERT_EQ(third.Items.size(), 10u);
  EXPECT_EQ(formatTimestamp(third.Items[0].CreatedAt), "2026-03-01T10:09:00Z");  // the 50 newest skipped

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, size, wantPage, wantSize;
    size_t items;
  } cases[] = {{0, 0, 1, 25, 25}, {-3, 500, 1, 100, 60}, {kMax, 25, kMax, 25, 0}, {kMax, kMax, kMax, 100, 0}};
  for (const auto& c : cases) {
    AuditPage p = list("", "", "", "", "", c.page, c.size);
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.PageSize, c.wantSize);
    EXPECT_EQ(p.Total, 60);
    EXPECT_EQ(p.Items.size(), c.items) << c.page << "/" << c.size;
  }

  exec("UPDATE audit_entries SET changed_fields_json='not json' WHERE created_at='2026-03-01T10:59:00Z'");
  exec("UPDATE audit_entries SET changed_fields_json='[1]' WHERE created_at='2026-03-01T10:58:00Z'");
  AuditPage first = list("", "", "", "", "", 1, 3);
  ASSERT_EQ(first.Items.size(), 3u);
  EXPECT_FALSE(first.Items[0].ChangedFields.has_value());
  EXPECT_FALSE(first.Items[1].ChangedFields.has_value());
  nlohmann::ordered_json j = toJSON(first);
  EXPECT_TRUE(j["items"][0]["changed_fields"].is_null());
  EXPECT_EQ(j["items"][2]["changed_fields"].dump(), R"(["zone"])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "actor_name", "action", "entity_type", "entity_id", "source",
                                            "changed_fields", "summary", "created_at"}));

  auto other = addForeignProfile();
  auto foreign = ListAuditFiltered(ctx, *store, other, "", "", "", "", "", 1, 25);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(toJSON(*foreign).dump(), R"({"items":[],"page":1,"page_size":25,"total":0})");
}

// Pages walk the trail newest first, entries of one instant the later written first, each entry
// on exactly one page.
TEST_F(SummaryTest, AuditPagesHoldEachEntryOnceInOrder) {
  for (int i = 0; i < 12; i++) audit(i % 3 == 0 ? "2027-01-02T00:00:00Z" : "2027-01-01T00:00:00Z");
  std::vector<std::string> all, paged;
  for (const auto& e : list("", "", "", "", "").Items) all.push_back(e.ID);
  ASSERT_EQ(all.size(), 12u);
  for (int64_t page = 1; page <= 3; page++) {
    AuditPage p = list("", "", "", "", "", page, 5);
    EXPECT_EQ(p.Total, 12);
    for (const auto& e : p.Items) paged.push_back(e.ID);
  }
  EXPECT_EQ(paged, all);
  std::vector<std::string> written;
  ASSERT_TRUE(store->withConn(ctx, [&](storage::Conn& c) -> Status {
                 TOVANA_ASSIGN(storage::Stmt st,
                               c.prepare("SELECT id FROM audit_entries ORDER BY created_at DESC, rowid DESC"));
                 for (;;) {
                   TOVANA_ASSIGN(bool row, st.step());
                   if (!row) return {};
                   written.push_back(st.text(0));
                 }
               }).ok());
  EXPECT_EQ(all, written);
}


// The first listing of a long trail reads it into the connection's copy in steps, and a caller that
// waits for the connection meanwhile gets it between two steps instead of after the whole trail.
TEST_F(SummaryTest, AFirstListingOfALongTrailLetsAWaitingCallerInBetweenItsSteps) {
  constexpr int kEntries = 30000;
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
       "INSERT INTO audit_entries(id, profile_id, actor_admin_id, action, entity_type, entity_id, source, "
       "changed_fields_json, summary, created_at) SELECT 'entry-' || i, 'profile-local', 'admin-1', 'voter.updated', "
       "'voter', 'entity-1', 'desktop', '[]', 'Voter record updated', '2027-01-01T00:00:00Z' FROM n",
       kEntries);
  auto waitForQueue = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
    while (store->waitingForLease() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return store->waitingForLease() >= n;
  };
  std::optional<size_t> seen;  // entries the copy held when the waiting caller got the connection
  Result<AuditPage> listed = Error("not listed");
  {
    auto held = store->lease(ctx);
    ASSERT_TRUE(held.ok());
    std::thread listing([&] { listed = ListAuditFiltered(ctx, *store, lc, "", "", "", "", "", 1, 25); });
    ASSERT_TRUE(waitForQueue(1));
    std::thread waiting([&] {
      auto l = store->lease(ctx);
      if (!l.ok()) return;
      const auto* copy = dynamic_cast<const storage::AuditCopy*>(l->conn().auditCopy());
      size_t n = 0;
      if (copy != nullptr) {
        for (const auto& chunk : copy->snapshot().chunks) n += chunk->keys.size();
      }
      seen = n;
    });
    ASSERT_TRUE(waitForQueue(2));
    { auto go = std::move(*held); }
    listing.join();
    waiting.join();
  }
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->Total, kEntries);
  ASSERT_TRUE(seen.has_value());
  EXPECT_GT(*seen, 0u);
  EXPECT_LT(*seen, static_cast<size_t>(kEntries));
}

// The filtered listing answers as the plain query over the trail does (the same entries in the same
// order, the same total) through a random sequence of new entries, entries changed or removed by
// hand, and a profile removed with its trail and made again.
TEST_F(SummaryTest, AuditListingMatchesThePlainQuery) {
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  exec("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
       "VALUES('admin-3', ?, 'Deputy clerk', 'deputy@example.org', 'unused', '2026-01-02T00:00:00Z')",
       lc.profileID);
  storage::LocalContext foreign = addForeignProfile();
  const char* const instants[] = {"2027-01-01T00:00:00Z", "2027-01-01T23:59:59.5Z", "2027-01-02T00:00:00Z",
                                  "2027-01-03T08:00:00Z"};
  const char* const actions[] = {"voter.updated", "voter.created", "election.marked"};
  const char* const actors[] = {"", "clerk", "DEP", "Remote", "head", "_e%"};
  for (int step = 0; step < 300; step++) {
    const size_t op = pick(20);
    if (op == 0) {
      exec("UPDATE audit_entries SET action='voter.deleted' WHERE rowid=(SELECT MAX(rowid) FROM audit_entries)");
    } else if (op == 1) {
      exec("DELETE FROM audit_entries WHERE rowid=(SELECT MAX(rowid) FROM audit_entries)");
    } else if (op == 2) {
      exec("DELETE FROM profiles WHERE id=?", foreign.profileID);
      foreign = addForeignProfile();
    } else {
      const bool away = pick(4) == 0;
      const char* admin = away ? "admin-2" : std::vector<const char*>{"admin-1", "admin-3"}[pick(2)];
      auto r = store->transaction(ctx, [&](storage::Conn& tx) {
        return insertAudit(ctx, tx, away ? foreign.profileID : lc.profileID, admin, actions[pick(3)],
                           pick(3) == 0 ? "election" : "voter", "entity-1", kSourceDesktop, {"zone"}, "Changed",
                           instantOf(instants[pick(4)]));
      });
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    const std::string action = pick(3) == 0 ? actions[pick(3)] : "";
    const std::string actor = actors[pick(std::size(actors))];
    const std::string entity = pick(4) == 0 ? "election" : "";
    const std::string from = pick(3) == 0 ? "2027-01-02" : "";
    const std::string to = pick(3) == 0 ? "2027-01-01" : "";
    SCOPED_TRACE(fmt::format("step {}: [{}] [{}] [{}] [{}] [{}]", step, action, actor, entity, from, to));
    std::string where = "WHERE ae.profile_id=?";
    if (!action.empty()) where += fmt::format(" AND ae.action='{}'", action);
    if (!entity.empty()) where += fmt::format(" AND ae.entity_type='{}'", entity);
    if (!actor.empty()) where += fmt::format(" AND ascii_like(a.name, '%{}%')", actor);
    if (!from.empty()) where += fmt::format(" AND ae.created_at>='{}T00:00:00'", from);
    if (!to.empty()) where += " AND ae.created_at<'2027-01-02T00:00:00'";
    std::vector<std::string> want;
    ASSERT_TRUE(store->withConn(ctx, [&](storage::Conn& c) -> Status {
                   TOVANA_ASSIGN(storage::Stmt st,
                                 c.prepare("SELECT ae.id FROM audit_entries ae JOIN administrators a ON "
                                           "a.id=ae.actor_admin_id " + where +
                                           " ORDER BY ae.created_at DESC, ae.rowid DESC"));
                   st.bind(1, lc.profileID);
                   for (;;) {
                     TOVANA_ASSIGN(bool row, st.step());
                     if (!row) return {};
                     want.push_back(st.text(0));
                   }
                 }).ok());
    const int64_t size = 1 + static_cast<int64_t>(pick(8));
    const int64_t page = 1 + static_cast<int64_t>(pick(4));
    AuditPage got = list(action.c_str(), actor.c_str(), entity.c_str(), from.c_str(), to.c_str(), page, size);
    ASSERT_EQ(got.Total, static_cast<int64_t>(want.size()));
    std::vector<std::string> ids;
    for (const auto& e : got.Items) ids.push_back(e.ID);
    const auto first = std::min(want.size(), static_cast<size_t>((page - 1) * size));
    const auto last = std::min(want.size(), first + static_cast<size_t>(size));
    ASSERT_EQ(ids, std::vector<std::string>(want.begin() + first, want.begin() + last));
  }
}

}  // namespace
}  // namespace tovana::domain
