// The workspace summary and the grouped reports, against the plain grouped statement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/reports.h"
#include "domain/summary.h"
#include "domain_fixture.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;

// The fixture adds add, which starts from the shared voterInput for a number, lets the case change
// only the fields it tests and stores the voter through createVoter.
class SummaryTest : public DomainTest {
 protected:
  // Returns the stored record, so a case can use its ID for direct SQL.
  Voter add(const std::string& regnum, std::function<void(VoterInput&)> edit) {
    VoterInput in = voterInput(regnum);
    edit(in);
    return createVoter(in);
  }
};

// The empty workspace serialises with all counts at zero and no active_election member. Of the
// four voters, S4 is switched off by SQL, so it counts in no total: Voters is 3, and its "Hidden"
// area and zone add nothing, which leaves zone A as the one zone. Both elections count, the draft
// included, and the one set active is reported as ActiveElection.
TEST_F(SummaryTest, WorkspaceCounts) {
  auto empty = GetWorkspaceSummary(ctx, *store, lc);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toJSON(*empty).dump(), R"({"voters":0,"polling_areas":0,"zones":0,"elections":0})");

  add("S1", [](VoterInput& v) { v.PA = "North"; v.Zone = "A"; });
  add("S2", [](VoterInput& v) { v.PA = "north"; v.Zone = "A"; });
  add("S3", [](VoterInput& v) { v.PA = ""; });
  Voter hidden = add("S4", [](VoterInput& v) { v.PA = "Hidden"; v.Zone = "Hidden"; });
  // Goes around the domain layer, so the row stays stored but inactive.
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
  // Comparing the serialised forms checks every field of the reported election against what
  // SetElectionStatus returned, not just its ID.
  EXPECT_EQ(toJSON(*s)["active_election"].dump(), toJSON(*set).dump());
}

TEST_F(SummaryTest, ReportsGroupByTheirColumn) {
  add("Z1", [](VoterInput& v) { v.Zone = "A"; v.PA = "P1"; v.BirthDate = "1990-03-01"; });
  add("Z2", [](VoterInput& v) { v.Zone = "A"; v.PA = "P2"; v.BirthDate = "1991-03-02"; });
  add("Z3", [](VoterInput& v) { v.Zone = "B"; v.PA = "P2"; v.BirthDate = "1992-04-01"; });
  add("Z4", [](VoterInput& v) { v.Zone = ""; v.PA = "P2"; v.VotePreference = "Yes"; });

  // Zone A has two of four voters, 50 percent. Z4's blank zone is labelled Unassigned and ties
  // with B at one voter each, 25 percent, with the blank value sorting first.
  auto zone = Report(ctx, *store, lc, "zone", {});
  ASSERT_TRUE(zone.ok()) << zone.error().text();
  EXPECT_EQ(toJSON(*zone).dump(),
            R"({"type":"zone","total":4,"groups":[{"label":"A","count":2,"percent":50.0},)"
            R"({"label":"Unassigned","count":1,"percent":25.0},{"label":"B","count":1,"percent":25.0}]})");

  // March matches only Z1 and Z2. Page 5 with a page size of 1 would hold no row at all, so a
  // total of 2 shows that reports ignore paging.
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

  // Z1 to Z3 leave the preference blank, so Unassigned holds 3 of 4 and Yes holds the remaining 1,
  // which is 25 percent.
  auto prefs = Report(ctx, *store, lc, "vote_preference", {});
  ASSERT_TRUE(prefs.ok());
  ASSERT_EQ(prefs->Groups.size(), 2u);
  EXPECT_EQ(prefs->Groups[0].Label, "Unassigned");
  EXPECT_EQ(prefs->Groups[0].Count, 3);
  EXPECT_DOUBLE_EQ(prefs->Groups[1].Percent, 25);

  // Both types group by polling area here: P2 holds Z2, Z3 and Z4, ahead of P1 with one voter.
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
  // A filter that matches nobody still succeeds, with a zero total and an empty groups array
  // rather than an error.
  auto none = Report(ctx, *store, lc, "zone", nobody);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(toJSON(*none).dump(), R"({"type":"zone","total":0,"groups":[]})");

  // A month outside 1..12 passes the birthday check but filters nothing.
  VoterFilters month13;
  month13.BirthMonth = 13;
  auto wide = Report(ctx, *store, lc, "birthday", month13);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->Total, 4);

  // Type names must match exactly, so a capital letter, a leading space or trailing SQL text is
  // refused. A birthday report with month 0 is refused for the missing month.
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
  // Every listed report type passes the check when a valid month is given, birthday included.
  for (const auto& t : kReportTypes) EXPECT_TRUE(CheckReport(t.type, inMarch).ok()) << t.type;
}

// Groups are counted in one pass outside the engine; they must come out as the grouped statement
// gives them, ties included (equal counts by stored value ignoring ASCII case, so the empty value
// first and non-ASCII letters after "z").
TEST_F(SummaryTest, ReportMatchesTheGroupedStatement) {
  // The counts make five values tie at 4, put "A" and "a" in separate groups, and include both a
  // blank zone and a stored "Unassigned".
  const std::vector<std::pair<std::string, int>> zones = {{"A", 5}, {"a", 3}, {"", 4},       {"Unassigned", 4},
                                                           {"b", 4}, {"B", 2}, {"\u00dc", 4}, {"\u00fc", 1},
                                                           {"z", 4}};
  int n = 0;
  for (const auto& [zone, times] : zones) {
    for (int i = 0; i < times; i++) {
      // Before C++20 a structured binding cannot be captured by name, hence the init-capture. n is
      // formatted into the number before the lambda increments it, so numbers run G0, G1 and so
      // on, and genders alternate M, F in creation order.
      add(fmt::format("G{}", n), [&, &zone = zone](VoterInput& v) { v.Zone = zone; v.Gender = n++ % 2 ? "F" : "M"; });
    }
  }
  // Runs once with an empty gender and once with "f", so the comparison also covers grouping over
  // a filtered subset.
  for (const char* gender : {"", "f"}) {
    VoterFilters f;
    f.Gender = gender;
    auto r = Report(ctx, *store, lc, "zone", f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    VoterWhere w = buildVoterWhere(lc.profileID, f);
    auto want = store->withConn(ctx, [&](storage::Conn& c) -> Result<std::vector<std::pair<std::string, int64_t>>> {
      // The reference query groups on the raw zone, so the blank zone and a stored "Unassigned"
      // form two groups with the same label. NOCASE folds ASCII letters only, which puts the two
      // umlaut letters after "z".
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
      // Each percentage must equal percentOf for its count over the total, and the counts must add
      // up to the total.
      EXPECT_DOUBLE_EQ(g.Percent, percentOf(g.Count, r->Total));
    }
    EXPECT_EQ(got, *want) << "gender " << gender;
    EXPECT_EQ(sum, r->Total);
  }
  auto all = Report(ctx, *store, lc, "zone", {});
  ASSERT_TRUE(all.ok());
  std::vector<std::string> labels;
  for (const auto& g : all->Groups) labels.push_back(g.Label);
  // Counts descend 5, 4, 3, 2, 1. Within the 4s the blank zone comes first, then "b" before the
  // stored "Unassigned" because 'b' sorts before 'u' once case is folded, then "z" and the
  // upper-case umlaut.
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "Unassigned", "b", "Unassigned", "z", "\u00dc", "a", "B",
                                              "\u00fc"}));
}


}  // namespace
}  // namespace tovana::domain
