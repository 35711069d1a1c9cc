/*
 * Tests elections end to end. These cover creation with trimming and audit rows, listing order,
 * status changes where activating one election closes the active one, and marking and correcting
 * voters with their events and audit rows. Turnout is checked per area. Seeded random histories
 * compare the kept turnout counts and the register's own answer with plain SQL or with each other.
 * Other tests run concurrent desks, marks grouped behind a held lease, and a stepped register read
 * after the store is reopened. The last test shares file-scope atomics with its read-step hook.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "domain/elections.h"
#include "domain/import_jobs.h"
#include "domain_fixture.h"
#include "storage/give_way.h"
#include "storage/search_state.h"
#include "xlsx/writer.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;

class ElectionsTest : public DomainTest {
 protected:
  // Creates an election and sets its status when one is given. It returns an empty Election if
  // creation fails, and the created one unchanged if the status change fails, with the error
  // recorded either way.
  Election election(const char* name = "General", const char* date = "2026-05-04", const char* status = nullptr) {
    auto e = CreateElection(ctx, *store, lc, name, date);
    EXPECT_TRUE(e.ok()) << e.error().text();
    if (!e.ok()) return {};
    if (status != nullptr) {
      auto s = SetElectionStatus(ctx, *store, lc, e->ID, status);
      EXPECT_TRUE(s.ok()) << s.error().text();
      if (s.ok()) return *s;
    }
    return *e;
  }

  // Builds the fixture's voter input for regnum, puts it in area pa and creates the voter.
  Voter voterIn(const std::string& regnum, const std::string& pa) {
    VoterInput in = voterInput(regnum);
    in.PA = pa;
    return createVoter(in);
  }

  // Flattens a turnout result to "ok" or its error text, so expected outcomes compare as strings.
  std::string errorOf(const Result<TurnoutSummary>& r) { return r.ok() ? "ok" : r.error().text(); }
};

TEST(Percent, RoundsHalfAwayFromZeroToOneDecimal) {
  struct Case {
    int64_t count, total;
    double want;
  } cases[] = {{0, 0, 0},       {1, 3, 33.3},      {2, 3, 66.7}, {1, 16, 6.3}, {1, 8, 12.5},
               {1, 2000, 0.1},  {1, 2001, 0},      {5, 5, 100},  {3, 0, 0},    {0, 7, 0}};
  // Traced: 1/16 is 6.25 and rounds up to 6.3; 1/2000 is 0.05 and rounds to 0.1; 1/2001 is just
  // under 0.05 and rounds to 0. A zero total gives 0 instead of dividing by zero.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(percentOf(c.count, c.total), c.want) << c.count << "/" << c.total;
}

TEST_F(ElectionsTest, CreateTrimsAndAudits) {
  auto e = CreateElection(ctx, *store, lc, "  Council 2026 ", " 2026-05-04 ");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Name, "Council 2026");
  EXPECT_EQ(e->ElectionDate, "2026-05-04");
  EXPECT_EQ(e->Status, "draft");
  EXPECT_EQ(e->CreatedAt, e->UpdatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM elections WHERE id=? AND name='Council 2026' AND status='draft' AND "
                  "created_by='admin-1' AND created_at=updated_at",
                  e->ID),
            1);
  // The audit row names the changed fields as election_date then name, with the desktop source and
  // a fixed summary.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='election.created' AND entity_type='election' "
                  "AND entity_id=? AND source='desktop' AND changed_fields_json='[\"election_date\",\"name\"]' AND "
                  "summary='Election created'",
                  e->ID),
            1);

  struct Case {
    const char* name;
    const char* date;
    const char* want;
  } cases[] = {
      {" \u00a0", "2026-05-04", "election name is required"},
      {"", "bad", "election name is required"},
      {"A", "2026-5-4", "election date must use YYYY-MM-DD"},
      {"A", "", "election date must use YYYY-MM-DD"},
      {"A", "2026-02-29", "election date must use YYYY-MM-DD"},
  };
  // The name is checked before the date, so an empty name with a bad date reports the name. A name
  // of spaces and a no-break space counts as empty. 2026-02-29 is refused because 2026 is not a
  // leap year.
  for (const auto& c : cases) {
    auto r = CreateElection(ctx, *store, lc, c.name, c.date);
    ASSERT_FALSE(r.ok()) << c.name << " " << c.date;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // None of the refused inputs left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM elections"), 1);
}

TEST_F(ElectionsTest, ListNewestDateThenLatestCreated) {
  auto none = ListElections(ctx, *store, lc);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(toJSON(*none).dump(), "[]");
  Election first = election("First 2026", "2026-05-04");
  Election old = election("Old", "2025-11-01");
  Election second = election("Second 2026", "2026-05-04");
  auto list = ListElections(ctx, *store, lc);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.ID);
  // Newest date first; within 2026-05-04, Second, created later, comes before First.
  EXPECT_EQ(ids, (std::vector<std::string>{second.ID, first.ID, old.ID}));
  EXPECT_EQ(addForeignProfile().profileID, "profile-cloud");
  // A context for another profile sees none of the local elections.
  auto foreign = ListElections(ctx, *store, {"profile-cloud", "admin-2"});
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(foreign->empty());
}

TEST_F(ElectionsTest, StatusChanges) {
  Election a = election("A");
  for (const char* bad : {"Active", " active", "open", ""}) {
    // The status is checked before anything is looked up.
    auto r = SetElectionStatus(ctx, *store, lc, "no-such-election", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "election status must be draft, active, or closed") << bad;
  }
  auto missing = SetElectionStatus(ctx, *store, lc, "no-such-election", "closed");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "election was not found");

  // Activating B after A closes A, as the checks below show. At the end only one election is
  // active.
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, a.ID, "active").ok());
  Election b = election("B");
  auto activated = SetElectionStatus(ctx, *store, lc, b.ID, "active");
  ASSERT_TRUE(activated.ok());
  EXPECT_EQ(activated->Status, "active");
  EXPECT_EQ(activated->Name, "B");
  EXPECT_EQ(activated->CreatedAt, b.CreatedAt);
  // The change moves UpdatedAt forward and keeps CreatedAt.
  EXPECT_GT(activated->UpdatedAt, b.UpdatedAt);
  // A was closed in the same write as B's activation, so its updated_at equals B's new UpdatedAt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM elections WHERE id=? AND status='closed' AND updated_at=?", a.ID,
                  formatTimestamp(activated->UpdatedAt)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='election.status_changed' AND entity_id=? AND "
                  "summary='Election status changed to active' AND changed_fields_json='[\"status\"]'",
                  b.ID),
            1);
  // A's closing by the activation is not audited; only its own activation is.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='election.status_changed' AND entity_id=?", a.ID),
            1);

  // Setting the current status again moves "updated_at" and writes no audit row.
  auto again = SetElectionStatus(ctx, *store, lc, b.ID, "active");
  ASSERT_TRUE(again.ok());
  EXPECT_GT(again->UpdatedAt, activated->UpdatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM elections WHERE id=? AND updated_at=?", b.ID,
                  formatTimestamp(again->UpdatedAt)),
            1);
  // Two audit rows in all: A's activation and B's first activation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='election.status_changed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM elections WHERE status='active'"), 1);
}

TEST_F(ElectionsTest, MarkingIsIdempotentAndNeedsAnActiveElection) {
  Voter v = voterIn("V1", "North");
  voterIn("V2", "North");
  Election e = election("General", "2026-05-04", "active");

  auto first = MarkVoter(ctx, *store, lc, e.ID, v.ID);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Marking the same voter again succeeds with the same turnout and writes no second event or
  // status row, as the counts at the end show.
  auto second = MarkVoter(ctx, *store, lc, e.ID, v.ID);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(toJSON(*first).dump(), toJSON(*second).dump());
  // Two voters in North with one voted gives total 2, remaining 1 and 50.0 percent. The single
  // area repeats those figures.
  EXPECT_EQ(toJSON(*first).dump(),
            fmt::format(R"({{"election_id":"{}","total":2,"voted":1,"remaining":1,"percent":50.0,)"
                        R"("areas":[{{"pa":"North","total":2,"voted":1,"remaining":1,"percent":50.0}}]}})",
                        e.ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events WHERE action='marked' AND reason='' AND voter_id=? AND "
                  "actor_admin_id='admin-1'",
                  v.ID),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='vote.marked' AND entity_type='voter' AND "
                  "entity_id=? AND changed_fields_json='[\"vote_status\"]' AND summary='Voter marked as voted'",
                  v.ID),
            1);
  // The status row records who marked and from which source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM election_voter_status WHERE marked_by='admin-1' AND source='desktop'"), 1);

  Election draft = election("Draft");
  Election closed = election("Closed", "2026-05-04", "closed");
  // An inactive voter and a voter of another profile are both reported as not found, with no
  // separate error.
  Voter inactive = voterIn("V3", "");
  exec("UPDATE voters SET active=0 WHERE id=?", inactive.ID);
  auto other = addForeignProfile();
  auto foreign = CreateVoter(ctx, *store, other, kSourceDesktop, voterInput("F1"));
  ASSERT_TRUE(foreign.ok());
  struct Case {
    std::string election, voter;
    const char* want;
  } cases[] = {
      {draft.ID, v.ID, "election must be active"},
      {closed.ID, v.ID, "election must be active"},
      {"no-such-election", v.ID, "election was not found"},
      {e.ID, "no-such-voter", "voter was not found"},
      {e.ID, inactive.ID, "voter was not found"},
      {e.ID, foreign->ID, "voter was not found"},
  };
  // The refused marks wrote nothing: one status row and one event remain.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(MarkVoter(ctx, *store, lc, c.election, c.voter)), c.want) << c.election << " " << c.voter;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM election_voter_status"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events"), 1);
}

TEST_F(ElectionsTest, Corrections) {
  Voter v = voterIn("V1", "North");
  Voter unmarked = voterIn("V2", "North");
  Election e = election("General", "2026-05-04", "active");
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, v.ID).ok());

  // The reason is checked, after trimming, before the election is looked up. "ok", "no", an empty
  // reason and "ab" between wide spaces all fail, so the shown cases need more than two code
  // points. "ab" fails even though it is eight bytes with its spaces.
  for (const char* reason : {"ok", "  no ", "", "\u00a0ab\u3000"}) {
    EXPECT_EQ(errorOf(UnmarkVoter(ctx, *store, lc, "no-such-election", v.ID, reason)),
              "a correction reason is required")
        << reason;
  }
  EXPECT_EQ(errorOf(UnmarkVoter(ctx, *store, lc, e.ID, unmarked.ID, "wrong desk")),
            "voter is not currently marked as voted");

  auto r = UnmarkVoter(ctx, *store, lc, e.ID, v.ID, " \u00e9t\u00e9 ");  // three code points, five bytes
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Voted, 0);
  // The stored reason and the audit summary both use the trimmed text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events WHERE action='unmarked' AND reason=? AND voter_id=?",
                  "\u00e9t\u00e9", v.ID),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='vote.unmarked' AND summary=? AND "
                  "changed_fields_json='[\"vote_status\"]'",
                  "Voter mark corrected: \u00e9t\u00e9"),
            1);
  EXPECT_EQ(errorOf(UnmarkVoter(ctx, *store, lc, e.ID, v.ID, "twice over")), "voter is not currently marked as voted");

  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, v.ID).ok());
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e.ID, "closed").ok());
  // Once the election is closed, a correction is refused even for a marked voter. Three events
  // remain: mark, unmark and mark again.
  EXPECT_EQ(errorOf(UnmarkVoter(ctx, *store, lc, e.ID, v.ID, "too late")), "election must be active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM election_voter_status"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events"), 3);
}

TEST_F(ElectionsTest, TurnoutAreas) {
  Election e = election();
  // An election with no voters has zeros everywhere, 0.0 percent and no areas.
  auto empty = Turnout(ctx, *store, lc, e.ID);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toJSON(*empty).dump(),
            fmt::format(R"({{"election_id":"{}","total":0,"voted":0,"remaining":0,"percent":0.0,"areas":[]}})", e.ID));
  EXPECT_EQ(errorOf(Turnout(ctx, *store, lc, "no-such-election")), "election was not found");
  // A context for another profile cannot see the election.
  EXPECT_EQ(errorOf(Turnout(ctx, *store, {"profile-other", "admin-1"}, e.ID)), "election was not found");

  // The areas are North twice, north, empty, a literal "Unassigned", Zeta and apple. Marks go to
  // T1 in North and T3 in the empty area.
  std::vector<Voter> voters = {voterIn("T1", "North"), voterIn("T2", "north"),  voterIn("T3", ""),
                               voterIn("T4", "Unassigned"), voterIn("T5", "Zeta"), voterIn("T6", "apple"),
                               voterIn("T7", "North")};
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e.ID, "active").ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, voters[0].ID).ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, voters[2].ID).ok());
  // Draft and closed elections have a turnout too.
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e.ID, "closed").ok());
  auto t = Turnout(ctx, *store, lc, e.ID);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Total, 7);
  EXPECT_EQ(t->Voted, 2);
  EXPECT_EQ(t->Remaining, 5);
  // 2 of 7 is 28.57 percent, which rounds to 28.6.
  EXPECT_DOUBLE_EQ(t->Percent, 28.6);
  ASSERT_EQ(t->Areas.size(), 5u);
  // The empty area and a literal "Unassigned" share one label, ordered by the empty value.
  EXPECT_EQ(t->Areas[0].PA, "Unassigned");
  // Unassigned covers T3, who voted, and T4, so 1 of 2 gives 50 percent.
  EXPECT_EQ(t->Areas[0].Total, 2);
  EXPECT_EQ(t->Areas[0].Voted, 1);
  EXPECT_DOUBLE_EQ(t->Areas[0].Percent, 50);
  EXPECT_EQ(t->Areas[1].PA, "apple");
  // North and north stay separate areas. Their order against each other is not fixed, so they are
  // compared as a set. The order ignores case, putting apple before them and Zeta after.
  std::set<std::string> middle = {t->Areas[2].PA, t->Areas[3].PA};
  EXPECT_EQ(middle, (std::set<std::string>{"North", "north"}));
  for (int i : {2, 3}) {
    const auto& a = t->Areas[i];
    EXPECT_EQ(a.Total, a.PA == "North" ? 2 : 1);
    EXPECT_EQ(a.Voted, a.PA == "North" ? 1 : 0);
    EXPECT_EQ(a.Remaining, a.Total - a.Voted);
  }
  EXPECT_EQ(t->Areas[4].PA, "Zeta");
}

// The register's turnout is computed from one pass over the voters and the set of marks; compare
// it with the grouped LEFT JOIN that defines it, after a random history of creates, edits, marks, corrections,
// deactivations and status changes.
TEST_F(ElectionsTest, TurnoutMatchesTheGroupedJoin) {
  std::mt19937 rng(20260504);
  // The area values include empty, case variants and a non-ASCII first letter, to exercise both
  // grouping and ordering.
  const std::vector<std::string> areas = {"", "North", "north", "South", "east", "East 2", "\u00c9st", "a"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Election e = election("E1", "2026-05-04", "active");
  Election other = election("E2", "2026-05-05");
  auto foreign = addForeignProfile();
  std::vector<Voter> voters;
  for (int step = 0; step < 600; step++) {
    // Until twenty voters exist, every step creates one. After that, of ten draws: three create,
    // one edits an area, three mark, one corrects, one deactivates or reactivates, and one touches
    // the second election and the foreign profile.
    size_t op = voters.size() < 20 ? 0 : pick(10);
    if (op <= 2) {
      VoterInput in = voterInput(fmt::format("R{}", step));
      in.PA = areas[pick(areas.size())];
      voters.push_back(createVoter(in));
    } else if (op == 3) {
      Voter& v = voters[pick(voters.size())];
      VoterInput in = voterInput(v.Regnum, v.LastName);
      in.PA = areas[pick(areas.size())];
      ASSERT_TRUE(UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, in).ok());
    } else if (op <= 6) {
      (void)MarkVoter(ctx, *store, lc, e.ID, voters[pick(voters.size())].ID);
    } else if (op == 7) {
      (void)UnmarkVoter(ctx, *store, lc, e.ID, voters[pick(voters.size())].ID, "desk error");
    } else if (op == 8) {
      // One draw in four deactivates and the rest set active again, so voters leave the count and
      // come back.
      exec("UPDATE voters SET active=? WHERE id=?", static_cast<int64_t>(pick(4) == 0 ? 0 : 1),
           voters[pick(voters.size())].ID);
    } else {
      // Marks in a second election and voters of another profile must not leak in.
      ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, other.ID, "active").ok());
      (void)MarkVoter(ctx, *store, lc, other.ID, voters[pick(voters.size())].ID);
      // Activating the second election closed the first, so the first is made active again for
      // later marks.
      ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e.ID, "active").ok());
      ASSERT_TRUE(CreateVoter(ctx, *store, foreign, kSourceDesktop, voterInput(fmt::format("F{}", step))).ok());
    }
  }

  auto check = [&](const char* when) {
    auto t = turnoutFromRegister(ctx, *store, lc, e.ID);
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::map<std::string, std::pair<int64_t, int64_t>> want;
    auto rows = store->withConn(ctx, [&](storage::Conn& c) -> Status {
      // The reference is active voters of the profile, left-joined to this election's marks. They
      // are grouped by label, with the empty area named Unassigned.
      TOVANA_ASSIGN(auto st, c.prepare("SELECT COALESCE(NULLIF(v.pa, ''), 'Unassigned') AS label, COUNT(v.id), "
                                       "COUNT(s.voter_id) FROM voters v LEFT JOIN election_voter_status s ON "
                                       "s.voter_id = v.id AND s.election_id = ? WHERE v.profile_id = ? AND "
                                       "v.active = 1 GROUP BY label ORDER BY v.pa COLLATE NOCASE"));
      st.bindAll(e.ID, lc.profileID);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) return {};
        want[st.text(0)] = {st.int64(1), st.int64(2)};
      }
    });
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    std::map<std::string, std::pair<int64_t, int64_t>> got;
    for (const auto& a : t->Areas) got[a.PA] = {a.Total, a.Voted};
    EXPECT_EQ(got, want) << when;
    EXPECT_EQ(t->Total, count("SELECT COUNT(*) FROM voters WHERE profile_id=? AND active=1", lc.profileID));
    EXPECT_EQ(t->Voted, count("SELECT COUNT(*) FROM election_voter_status WHERE election_id=?", e.ID));
    // Unassigned comes first because the order goes by the raw area value and the empty value
    // sorts lowest.
    EXPECT_EQ(t->Areas.front().PA, "Unassigned");
    // The other areas must be in order by ASCII lower case. The loop starts at 1 to skip
    // Unassigned.
    for (size_t i = 1; i + 1 < t->Areas.size(); i++) {
      EXPECT_LE(asciiLower(t->Areas[i].PA), asciiLower(t->Areas[i + 1].PA));
    }
  };
  check("compact rowids");
  // Rowids far apart (as an old database can hold) take the sparse path.
  exec("UPDATE voters SET rowid = -5 WHERE id = (SELECT voter_id FROM election_voter_status WHERE election_id=? "
       "LIMIT 1)",
       e.ID);
  exec("UPDATE voters SET rowid = 9000000000000 WHERE id = (SELECT voter_id FROM election_voter_status "
       "WHERE election_id=? LIMIT 1 OFFSET 1)",
       e.ID);
  check("sparse rowids");
}

// The kept turnout counts against the register's own answer, compared whole (areas, order and
// figures), after a long random history of everything that moves them: creates (here and in
// another profile), area edits (between labels that differ only in case, and between an empty area
// and a literal "Unassigned"), imports that add and overwrite voters, a failing edit rolled back,
// marks and corrections in two elections, status changes, and the store closed and opened again
// as locking, a backup's reopen or a restore do.
TEST_F(ElectionsTest, KeptTurnoutMatchesTheRegister) {
  std::mt19937 rng(20261216);
  // The area values include case variants of North and Unassigned as well as the empty value, so
  // edits move voters between labels that group or sort together.
  const std::vector<std::string> areas = {"", "Unassigned", "unassigned", "North", "north", "NORTH", "South", "b"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Election e1 = election("E1", "2026-05-04", "active");
  Election e2 = election("E2", "2026-05-05");
  // Holds whichever of the two elections is active now. Marks and corrections go to it.
  std::string active = e1.ID;
  auto foreign = addForeignProfile();
  std::vector<std::string> regnums;
  // Looks up a voter id by regnum in any profile, and returns an empty id when no row matches.
  auto voterID = [&](const std::string& regnum) {
    std::string id;
    (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
      TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT id FROM voters WHERE regnum=?"));
      st.bind(1, regnum);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) id = st.text(0);
      return {};
    });
    return id;
  };
  auto withArea = [&](const std::string& regnum) {
    VoterInput in = voterInput(regnum);
    in.PA = areas[pick(areas.size())];
    return in;
  };
  // Compares the kept turnout with the register's own answer as whole JSON, so the areas, their
  // order and every figure must agree.
  auto same = [&](const std::string& electionID, const std::string& when) {
    auto kept = Turnout(ctx, *store, lc, electionID);
    auto plain = turnoutFromRegister(ctx, *store, lc, electionID);
    ASSERT_TRUE(kept.ok() && plain.ok());
    ASSERT_EQ(toJSON(*kept).dump(), toJSON(*plain).dump()) << when;
  };
  ImportJobs jobs;
  for (int step = 0; step < 1500; step++) {
    // Until twelve regnums exist every step creates. After that, of 16 draws: three create, two
    // edit, one makes a failing edit, four mark, one corrects, one switches elections, one creates
    // abroad, one imports, one reopens and one only reads.
    size_t op = regnums.size() < 12 ? 0 : pick(16);
    std::string what;
    if (op <= 2) {
      regnums.push_back(fmt::format("R{}", step));
      createVoter(withArea(regnums.back()));
      what = "create";
    } else if (op <= 4) {
      const std::string& r = regnums[pick(regnums.size())];
      ASSERT_TRUE(UpdateVoter(ctx, *store, lc, voterID(r), kSourceDesktop, withArea(r)).ok());
      what = "update";
    } else if (op == 5) {
      // Taking another voter's number fails and rolls the edit back.
      const std::string& r = regnums[pick(regnums.size())];
      VoterInput in = withArea(regnums[pick(regnums.size())]);
      in.PA = "Moved";
      (void)UpdateVoter(ctx, *store, lc, voterID(r), kSourceDesktop, in);
      what = "failed update";
    } else if (op <= 9) {
      (void)MarkVoter(ctx, *store, lc, active, voterID(regnums[pick(regnums.size())]));
      what = "mark";
    } else if (op == 10) {
      (void)UnmarkVoter(ctx, *store, lc, active, voterID(regnums[pick(regnums.size())]), "desk error");
      what = "correction";
    } else if (op == 11) {
      active = active == e1.ID ? e2.ID : e1.ID;
      ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, active, "active").ok());
      what = "status";
    } else if (op == 12) {
      ASSERT_TRUE(CreateVoter(ctx, *store, foreign, kSourceDesktop, withArea(fmt::format("F{}", step))).ok());
      what = "foreign create";
    } else if (op == 13) {
      // Known numbers overwritten with new areas, new ones added, one row without a number.
      std::vector<std::vector<std::string>> rows = {{"regnum", "lastName", "pa"}};
      // r runs from 2 to 7. Even rows reuse a known regnum. Odd rows get a new one that is
      // remembered, except row 7, whose regnum is cleared and so never kept.
      for (uint32_t r = 2; r < 8; r++) {
        std::string regnum = r % 2 == 0 ? regnums[pick(regnums.size())] : fmt::format("I{}-{}", step, r);
        if (r == 7) regnum.clear();
        rows.push_back({regnum, "Imported", areas[pick(areas.size())]});
        if (r % 2 == 1 && !regnum.empty()) regnums.push_back(regnum);
      }
      importSheet(jobs, rows);
      what = "import";
    } else if (op == 14) {
      reopen();
      what = "reopen";
    } else {
      what = "read";
    }
    same(e1.ID, fmt::format("step {} ({}), first election", step, what));
    // The second election is compared only every fifth step.
    if (step % 5 == 0) same(e2.ID, fmt::format("step {} ({}), second election", step, what));
  }
  // Makes sure the history really marked voters, so the comparisons were not between empty
  // turnouts.
  EXPECT_GT(count("SELECT COUNT(*) FROM election_voter_status"), 50);
}

TEST_F(ElectionsTest, ConcurrentDesksMarkEachVoterOnce) {
  Election e = election("General", "2026-05-04", "active");
  // Eight desks each mark twelve voters of their own spread over areas PA0 to PA11. The four
  // shared voters are put in the middle of every list, at position 6.
  constexpr int kThreads = 8, kEach = 12, kShared = 4;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) ids[t].push_back(voterIn(fmt::format("C{}-{}", t, i), fmt::format("PA{}", i)).ID);
  }
  // Every desk also marks the same few voters: each lands once, and every desk is answered.
  std::vector<std::string> shared;
  for (int i = 0; i < kShared; i++) shared.push_back(voterIn(fmt::format("S{}", i), "Shared").ID);
  for (auto& list : ids) list.insert(list.begin() + kEach / 2, shared.begin(), shared.end());
  // Distinct voters marked: 8 times 12 own voters plus 4 shared makes 100.
  const int64_t marks = kThreads * kEach + kShared;

  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> desks;
  for (int t = 0; t < kThreads; t++) {
    desks.emplace_back([&, t] {
      // The last Voted this desk got back; a desk's turnout must never go down.
      int64_t seen = 0;
      for (size_t i = 0; i < ids[t].size(); i++) {
        auto r = MarkVoter(ctx, *store, lc, e.ID, ids[t][i]);
        if (!r.ok()) {
          problems[t] += r.error().text() + "; ";
          continue;
        }
        // A turnout as committed: it counts this desk's marks so far and adds up.
        int64_t areaVotes = 0, areaTotal = 0;
        for (const auto& a : r->Areas) areaVotes += a.Voted, areaTotal += a.Total;
        // By mark i, all of this desk's first i+1 voters are marked, so Voted is at least i+1 and
        // at most the 100 distinct voters. The area sums must also equal the overall figures.
        if (r->Voted < static_cast<int64_t>(i + 1) || r->Voted > marks || areaVotes != r->Voted ||
            areaTotal != r->Total || r->Remaining != r->Total - r->Voted) {
          problems[t] += fmt::format("mark {} answered voted {} (areas {}); ", i, r->Voted, areaVotes);
        }
        if (r->Voted < seen) problems[t] += "turnout went back; ";
        seen = r->Voted;
      }
    });
  }
  for (auto& d : desks) d.join();
  // All strings empty means no desk saw an error or an inconsistent turnout.
  EXPECT_EQ(problems, std::vector<std::string>(kThreads));
  auto t = Turnout(ctx, *store, lc, e.ID);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Voted, marks);
  EXPECT_EQ(t->Remaining, 0);
  // Each area PAi holds one voter from each of the eight desks, and Shared holds the four shared
  // voters.
  for (const auto& a : t->Areas) EXPECT_EQ(a.Voted, a.PA == "Shared" ? kShared : kThreads) << a.PA;
  auto plain = turnoutFromRegister(ctx, *store, lc, e.ID);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(toJSON(*t).dump(), toJSON(*plain).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM election_voter_status"), marks);
  // One event and one audit entry per voter, each naming that voter.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT voter_id) FROM vote_events WHERE action='marked'"), marks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events"), marks);
  // Audit rows are joined to status rows to check that each marked voter has an audit entry of its
  // own.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT a.entity_id) FROM audit_entries a JOIN election_voter_status s ON "
                  "s.voter_id=a.entity_id WHERE a.action='vote.marked' AND a.entity_type='voter'"),
            marks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='vote.marked'"), marks);
}

// Marks that queue while the connection is busy are written together: a refused one fails alone
// with its own error, the others commit, and all of them answer with the turnout they committed with.
TEST_F(ElectionsTest, RefusedMarkInAGroupFailsAlone) {
  Election e = election("General", "2026-05-04", "active");
  Election draft = election("Draft", "2026-06-01");
  Voter marked = voterIn("M1", "North");
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, marked.ID).ok());
  std::vector<Voter> fresh;
  for (int i = 0; i < 5; i++) fresh.push_back(voterIn(fmt::format("F{}", i), i % 2 == 0 ? "North" : "South"));
  // Reading the turnout first brings the kept counts into use, so the refused mark below is
  // counted before its audit row fails.
  ASSERT_TRUE(Turnout(ctx, *store, lc, e.ID).ok());  // the kept counts are in use
  // One mark fails at its audit row, after the kept counts took it.
  ASSERT_TRUE(store
                  ->withConn(ctx,
                             [&](storage::Conn& c) {
                               // A temporary trigger, which lives on this connection only, aborts
                               // the audit insert for fresh[4] alone.
                               return c.exec(fmt::format("CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON "
                                                         "audit_entries WHEN NEW.entity_id='{}' BEGIN "
                                                         "SELECT RAISE(ABORT, 'audit refused'); END",
                                                         fresh[4].ID));
                             })
                  .ok());

  struct Case {
    std::string election, voter;
    const char* want;
  } cases[] = {
      {e.ID, fresh[0].ID, "ok"},
      {e.ID, "no-such-voter", "voter was not found"},
      {e.ID, fresh[1].ID, "ok"},
      {draft.ID, fresh[2].ID, "election must be active"},
      {e.ID, marked.ID, "ok"},  // already marked: answered, nothing written
      {e.ID, fresh[2].ID, "ok"},
      {"no-such-election", fresh[3].ID, "election was not found"},
      {e.ID, fresh[4].ID, "audit refused"},
      {e.ID, fresh[1].ID, "ok"},  // the same voter twice in one group
  };
  const size_t n = std::size(cases);
  std::vector<Result<TurnoutSummary>> answers(n, Error("not answered"));
  std::vector<std::thread> desks;
  {
    auto held = store->lease(ctx);
    ASSERT_TRUE(held.ok());
    // With the lease held, every MarkVoter queues for the group. The loop below waits until all
    // nine are queued and one of them waits for the lease to lead the group.
    for (size_t i = 0; i < n; i++) {
      desks.emplace_back([&, i] { answers[i] = MarkVoter(ctx, *store, lc, cases[i].election, cases[i].voter); });
    }
    // All of them queued, one of them waiting for the connection to lead the group.
    const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
    while ((store->queuedForGroup() != n || store->waitingForLease() != 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Leaving this block releases the lease, and the leader then writes the queued marks together.
    EXPECT_EQ(store->queuedForGroup(), n);
  }
  for (auto& d : desks) d.join();
  EXPECT_EQ(store->queuedForGroup(), 0u);

  auto plain = turnoutFromRegister(ctx, *store, lc, e.ID);
  ASSERT_TRUE(plain.ok());
  // Four voters are marked: M1 from before, plus fresh[0], fresh[1] and fresh[2]. fresh[4]'s mark
  // went back with its refused audit row, and the repeated fresh[1] and the already marked M1
  // added nothing.
  EXPECT_EQ(plain->Voted, 4);
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(errorOf(answers[i]), cases[i].want) << i;
    // Every successful answer equals the final register turnout, so each desk was answered with
    // the whole group's committed result.
    if (answers[i].ok()) EXPECT_EQ(toJSON(*answers[i]).dump(), toJSON(*plain).dump()) << i;
  }
  auto kept = Turnout(ctx, *store, lc, e.ID);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(toJSON(*kept).dump(), toJSON(*plain).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM election_voter_status"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vote_events WHERE action='marked'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='vote.marked'"), 4);
  for (const Voter& v : {fresh[0], fresh[1], fresh[2]}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='vote.marked' AND entity_id=?", v.ID), 1);
  }
}


// The first mark after an unlock needs the turnout counts, which are built from the search copy:
// the register is read for them in steps that let others in, not under the mark's lease. A desk
// that asks for the connection once the read has begun is served before the read is done, and
// the mark is answered with the register's turnout.
std::atomic<int> readSteps{0};
// readSteps at the moment the desk got the connection; -1 until then.
std::atomic<int> deskServedAt{-1};
// Set at the first read step, so the desk asks for the connection only after the read has begun.
std::atomic<bool> deskGo{false};
// The store whose queue the hook watches. It is set before the hook is installed.
storage::Store* watchedStore = nullptr;

// Runs at each step of the register read. On the first step it releases the desk, then waits until
// the desk queues for the lease or kEventWait passes, so the next step boundary has a waiter to
// let in.
void onReadStep() {
  if (++readSteps != 1) return;
  deskGo = true;
  const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
  while (watchedStore->waitingForLease() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(ElectionsTest, FirstMarkAfterAnUnlockReadsTheRegisterInSteps) {
  Election e = election("General", "2026-05-04", "active");
  // Enough voters for several steps of a whole read.
  const int64_t voters = 4 * storage::kSearchLoadRowids;
  const std::vector<std::string> ids = insertVoters(voters, [&](int64_t i) {
    VoterInput in = voterInput(fmt::format("R{:05d}", i));
    in.PA = fmt::format("Area {}", i % 7);
    return in;
  });
  // One mark before the reopen. The reopen makes the next mark the first after an unlock, so it
  // must read the register.
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e.ID, ids[0]).ok());
  reopen();

  readSteps = 0;
  deskServedAt = -1;
  deskGo = false;
  watchedStore = store.get();
  storage::setSearchLoadStepHookForTesting(onReadStep);
  std::thread desk([&] {
    const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
    while (!deskGo && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)store->withConn(ctx, [&](storage::Conn&) -> Status {
      deskServedAt = readSteps.load();
      return {};
    });
  });
  auto marked = MarkVoter(ctx, *store, lc, e.ID, ids[1]);
  desk.join();
  storage::setSearchLoadStepHookForTesting(nullptr);
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  // At least 1 means the desk was served after the read began, not before it.
  EXPECT_GE(deskServedAt.load(), 1);
  EXPECT_LT(deskServedAt.load(), readSteps.load()) << "the desk waited for the whole read";
  auto plain = turnoutFromRegister(ctx, *store, lc, e.ID);
  ASSERT_TRUE(plain.ok());
  // Two marks: ids[0] before the reopen and ids[1] now.
  EXPECT_EQ(plain->Voted, 2);
  EXPECT_EQ(toJSON(*marked).dump(), toJSON(*plain).dump());
}

}  // namespace
}  // namespace tovana::domain
