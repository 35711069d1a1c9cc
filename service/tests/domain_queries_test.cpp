#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#endif

#include <unicode/uchar.h>

#include <limits>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.h"

#include "domain/elections.h"
#include "domain/import_jobs.h"
#include "domain/exports.h"
#include "domain/queries.h"
#include "domain/audit.h"
#include "domain/reports.h"
#include "domain_fixture.h"
#include "storage/give_way.h"
#include "storage/search_state.h"
#include "support/sanitizer.h"
#include "xlsx/writer.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;

class QueriesTest : public DomainTest {
 protected:
  std::vector<std::string> lastNames(const VoterFilters& f) {
    auto page = ListVoters(ctx, *store, lc, f);
    EXPECT_TRUE(page.ok()) << page.error().text();
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& v : page->Items) out.push_back(v.LastName);
    }
    return out;
  }

  Voter add(const std::string& regnum, const std::string& last, std::function<void(VoterInput&)> edit = nullptr) {
    VoterInput in = voterInput(regnum, last);
    if (edit) edit(in);
    return createVoter(in);
  }
};

TEST_F(QueriesTest, PagingClampsAndSaturates) {
  for (int i = 0; i < 30; i++) add(fmt::format("R{:02d}", i), fmt::format("Name{:02d}", i));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, size;
    int64_t wantPage, wantSize;
    size_t items;
    const char* first;  // last name of the first item, if any
  } cases[] = {
      {0, 0, 1, 25, 25, "Name00"},        {-4, -1, 1, 25, 25, "Name00"},  {2, 25, 2, 25, 5, "Name25"},
      {1, 500, 1, 100, 30, "Name00"},     {3, 7, 3, 7, 7, "Name14"},      {5, 10, 5, 10, 0, nullptr},
      {kMax, 25, kMax, 25, 0, nullptr},   {kMax, kMax, kMax, 100, 0, nullptr},
  };
  for (const auto& c : cases) {
    VoterFilters f;
    f.Page = c.page;
    f.PageSize = c.size;
    auto p = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Page, c.wantPage) << c.page;
    EXPECT_EQ(p->PageSize, c.wantSize) << c.size;
    EXPECT_EQ(p->Total, 30);
    ASSERT_EQ(p->Items.size(), c.items) << c.page << "/" << c.size;
    if (c.first != nullptr) {
      EXPECT_EQ(p->Items[0].LastName, c.first);
    }
  }
  EXPECT_EQ(pageOffset(kMax, 100), kMax);
  EXPECT_EQ(pageOffset(3, 25), 50);
}

TEST_F(QueriesTest, SearchAndEqualityFilters) {
  add("ab 12", "Smith");
  add("X2", "Jones", [](VoterInput& v) { v.Street = "Smithfield Road"; v.PA = "North 1"; });
  add("X3", "abc", [](VoterInput& v) { v.PA = "North 10"; v.Zone = "East"; });
  add("X4", "\u00e9mile", [](VoterInput& v) { v.PA = "north 1"; v.Gender = "F"; });
  add("X5", "\u00c9mile", [](VoterInput& v) { v.VotePreference = "Undecided"; });
  add("X6", "Other", [](VoterInput& v) { v.MiddleName = "Quinn"; v.OtherName = "Zed"; v.FirstName = "Ann"; });
  const std::vector<std::string> everyone = {"abc", "Jones", "Other", "Smith", "\u00c9mile", "\u00e9mile"};
  const struct Case {
    const char* name;
    std::function<void(VoterFilters&)> edit;
    std::vector<std::string> want;
  } cases[] = {
      {"prefix in last name and street", [](VoterFilters& f) { f.Search = "smi"; }, {"Jones", "Smith"}},
      {"case of the query", [](VoterFilters& f) { f.Search = "SMITH"; }, {"Jones", "Smith"}},
      {"underscore stays a wildcard", [](VoterFilters& f) { f.Search = "a_c"; }, {"abc"}},
      {"blank query adds nothing", [](VoterFilters& f) { f.Search = " \t "; }, everyone},
      {"number as stored", [](VoterFilters& f) { f.Search = "b 1"; }, {"Smith"}},
      {"number not normalised", [](VoterFilters& f) { f.Search = "b1"; }, {}},
      {"middle and other names", [](VoterFilters& f) { f.Search = "quin"; }, {"Other"}},
      {"other name", [](VoterFilters& f) { f.Search = "zed"; }, {"Other"}},
      {"first name", [](VoterFilters& f) { f.Search = "ann"; }, {"Other"}},
      {"non-ASCII letters in any case", [](VoterFilters& f) { f.Search = "\u00c9MILE"; }, {"\u00c9mile", "\u00e9mile"}},
      {"polling area exact, any ASCII case", [](VoterFilters& f) { f.PA = " north 1 "; }, {"Jones", "\u00e9mile"}},
      {"blank area ignored", [](VoterFilters& f) { f.Search = ""; f.PA = "  "; }, everyone},
      {"zone", [](VoterFilters& f) { f.Zone = "EAST"; }, {"abc"}},
      {"gender", [](VoterFilters& f) { f.Gender = "f"; }, {"\u00e9mile"}},
      {"vote preference", [](VoterFilters& f) { f.VotePreference = "undecided"; }, {"\u00c9mile"}},
      {"filters combine", [](VoterFilters& f) { f.Search = "mile"; f.PA = "north 1"; }, {"\u00e9mile"}},
  };
  // NOCASE folds ASCII only, so names starting with a non-ASCII letter sort after "z".
  for (const auto& c : cases) {
    VoterFilters f;
    c.edit(f);
    EXPECT_EQ(lastNames(f), c.want) << c.name;
  }
}

// The search rule written out directly: both texts folded code point by code point (simple
// case folding), then "%" matches any run of code points and "_" exactly one.
std::u32string foldedCodePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    decodeUtf8(s, i, cp, len);
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
    i += len;
  }
  return out;
}

bool likeMatches(const std::u32string& text, const std::u32string& pattern) {
  // match[i][j]: the first i code points of the pattern match the first j of the text.
  std::vector<std::vector<bool>> match(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
  match[0][0] = true;
  for (size_t i = 1; i <= pattern.size(); i++) {
    for (size_t j = 0; j <= text.size(); j++) {
      char32_t p = pattern[i - 1];
      if (p == U'%') {
        match[i][j] = match[i - 1][j] || (j > 0 && match[i][j - 1]);
      } else if (j > 0) {
        match[i][j] = match[i - 1][j - 1] && (p == U'_' || p == text[j - 1]);
      }
    }
  }
  return match[pattern.size()][text.size()];
}

bool searchFinds(const VoterInput& v, const std::string& query) {
  const std::u32string pattern = U"%" + foldedCodePoints(trim(query)) + U"%";
  for (const std::string* field : {&v.Regnum, &v.FirstName, &v.MiddleName, &v.LastName, &v.OtherName, &v.Street}) {
    if (likeMatches(foldedCodePoints(*field), pattern)) return true;
  }
  return false;
}

TEST_F(QueriesTest, SearchFoldsBothSidesAsTheRuleSays) {
  const char* const names[] = {"\u00d1\u00fa\u00f1ez", "\u0141ukasz", "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2",
                               "\u00d8berg",        "\u00c9mile",  "Stra\u00dfe",
                               "\u017fmith",        "\u212aelvin", "\u0130zmir",
                               "\u0414\u0436\u043e\u043d", "O'Brien", "plain"};
  std::mt19937 rng(22);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Flips the case of some code points, so that stored and typed texts differ in case.
  auto recase = [&](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      size_t len;
      decodeUtf8(s, i, cp, len);
      UChar32 c = static_cast<UChar32>(cp);
      switch (pick(3)) {
        case 0: c = u_toupper(c); break;
        case 1: c = u_tolower(c); break;
        default: break;
      }
      appendUtf8(out, static_cast<char32_t>(c));
      i += len;
    }
    return out;
  };
  std::vector<VoterInput> register_;
  for (int i = 0; i < 120; i++) {
    VoterInput in = voterInput(fmt::format("R{:03d}", i), recase(names[pick(std::size(names))]));
    in.FirstName = recase(names[pick(std::size(names))]);
    if (pick(3) == 0) in.Street = recase(names[pick(std::size(names))]) + " Road";
    if (pick(4) == 0) in.OtherName = recase(names[pick(std::size(names))]);
    createVoter(in);
    register_.push_back(in);
  }
  std::vector<std::string> queries;
  // The names as stored, and as typed in other cases.
  for (const char* n : names) {
    queries.push_back(n);
    queries.push_back(toUpperSimple(n));
    queries.push_back(toLowerSimple(n));
  }
  // Pieces of stored texts, re-cased, some with a wildcard in place of one code point.
  for (int i = 0; i < 150; i++) {
    const std::u32string whole = [&] {
      std::u32string out;
      const std::string& s = register_[pick(register_.size())].LastName;
      for (size_t k = 0; k < s.size();) {
        char32_t cp;
        size_t len;
        decodeUtf8(s, k, cp, len);
        out.push_back(cp);
        k += len;
      }
      return out;
    }();
    size_t from = pick(whole.size()), n = 1 + pick(whole.size() - from);
    std::u32string piece = whole.substr(from, n);
    if (pick(4) == 0) piece[pick(piece.size())] = pick(2) ? U'_' : U'%';
    std::string text;
    for (char32_t cp : piece) appendUtf8(text, cp);
    queries.push_back(recase(text));
  }

  for (const auto& q : queries) {
    std::set<std::string> want;
    for (const auto& v : register_) {
      if (searchFinds(v, q)) want.insert(v.Regnum);
    }
    std::set<std::string> got;
    VoterFilters f;
    f.Search = q;
    f.PageSize = 100;
    for (f.Page = 1; f.Page <= 2; f.Page++) {
      auto page = ListVoters(ctx, *store, lc, f);
      ASSERT_TRUE(page.ok()) << page.error().text();
      EXPECT_EQ(page->Total, static_cast<int64_t>(want.size())) << q;
      for (const auto& v : page->Items) got.insert(v.Regnum);
    }
    EXPECT_EQ(got, want) << q;
    // Reports (and through them the report exports) filter by the same condition.
    auto report = Report(ctx, *store, lc, "zone", f);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->Total, static_cast<int64_t>(want.size())) << q;
  }
  // Each name typed exactly as the issue's users would find its voters.
  for (const char* n : {"\u00d1\u00fa\u00f1ez", "\u0141ukasz", "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2", "\u00d8berg", "\u00c9mile"}) {
    VoterFilters f;
    f.Search = n;
    auto page = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(page.ok());
    EXPECT_GT(page->Total, 0) << n;
  }
}

TEST_F(QueriesTest, BirthMonthAndDay) {
  add("B1", "March1990", [](VoterInput& v) { v.BirthDate = "1990-03-15"; });
  add("B2", "March2001", [](VoterInput& v) { v.BirthDate = "2001-03-31"; });
  add("B3", "May", [](VoterInput& v) { v.BirthDate = "1980-05-15"; });
  add("B4", "NoDate");
  struct Case {
    int64_t month, day;
    std::vector<std::string> want;
  } cases[] = {
      {3, 0, {"March1990", "March2001"}},
      {0, 15, {"March1990", "May"}},
      {3, 31, {"March2001"}},
      {2, 31, {}},
      {13, 0, {"March1990", "March2001", "May", "NoDate"}},
      {0, 32, {"March1990", "March2001", "May", "NoDate"}},
      {-1, -1, {"March1990", "March2001", "May", "NoDate"}},
  };
  for (const auto& c : cases) {
    VoterFilters f;
    f.BirthMonth = c.month;
    f.BirthDay = c.day;
    EXPECT_EQ(lastNames(f), c.want) << c.month << "/" << c.day;
  }
}

TEST_F(QueriesTest, ElectionFilterAndMarkedFlag) {
  Voter a = add("M1", "Adams");
  add("M2", "Baker");
  Voter c = add("M3", "Clark");
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, a.ID).ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, c.ID).ok());
  const std::string padded = "  " + e->ID + "\t";

  struct Case {
    std::string election, status;
    std::vector<std::string> want;
    std::vector<bool> marked;
  } cases[] = {
      {e->ID, "marked", {"Adams", "Clark"}, {true, true}},
      {e->ID, " MARKED ", {"Adams", "Clark"}, {true, true}},
      {e->ID, "unmarked", {"Baker"}, {false}},
      {e->ID, "", {"Adams", "Baker", "Clark"}, {true, false, true}},
      {e->ID, "voted", {"Adams", "Baker", "Clark"}, {true, false, true}},
      // The filter and the flag use the same trimmed id.
      {padded, "marked", {"Adams", "Clark"}, {true, true}},
      {padded, "", {"Adams", "Baker", "Clark"}, {true, false, true}},
      {"", "marked", {"Adams", "Baker", "Clark"}, {false, false, false}},
      {"other-election", "marked", {}, {}},
  };
  for (const auto& cs : cases) {
    VoterFilters f;
    f.ElectionID = cs.election;
    f.VoteStatus = cs.status;
    auto p = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(p.ok()) << p.error().text();
    std::vector<std::string> names;
    std::vector<bool> marked;
    for (const auto& v : p->Items) {
      names.push_back(v.LastName);
      marked.push_back(v.Marked);
    }
    EXPECT_EQ(names, cs.want) << "[" << cs.election << "] " << cs.status;
    EXPECT_EQ(marked, cs.marked) << "[" << cs.election << "] " << cs.status;
    EXPECT_EQ(p->Total, static_cast<int64_t>(cs.want.size()));
  }
}

TEST_F(QueriesTest, OrderIgnoresAsciiCaseAndFallsBackToTheNumber) {
  add("z 9", "de Vries", [](VoterInput& v) { v.FirstName = "Jan"; });
  add("A1", "De Vries", [](VoterInput& v) { v.FirstName = "jan"; });
  add("m5", "de vries", [](VoterInput& v) { v.FirstName = "Jan"; });
  add("Q1", "adams");
  add("Q2", "Baker");
  add("Q3", "carter");
  add("Q4", "De Vries", [](VoterInput& v) { v.FirstName = "Anna"; });
  auto p = ListVoters(ctx, *store, lc, {});
  ASSERT_TRUE(p.ok());
  std::vector<std::string> got;
  for (const auto& v : p->Items) got.push_back(v.Regnum);
  EXPECT_EQ(got, (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4", "A1", "m5", "z 9"}));
}

// The list is ordered and counted in one pass outside the engine; it must page exactly as the
// engine's COUNT(*) and ORDER BY ... LIMIT/OFFSET with the full condition do, collation quirks included
// (ASCII-only folding, non-ASCII bytes after "z", a NUL byte ending the comparison).
TEST_F(QueriesTest, PagesMatchTheEngineOrdering) {
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> lasts = {"de Vries", "De Vries", "DE VRIES", "devries", "\u00c9mile", "\u00e9mile",
                                          "Zed", "zed", "a", "A", "", std::string("Ab\0c", 4), std::string("ab\0d", 4),
                                          "ab", "Ab_"};
  const std::vector<std::string> firsts = {"", "jan", "Jan", "JAN", "anna", "Anna", "\u00e5sa"};
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());
  for (int i = 0; i < 160; i++) {
    Voter v = add(fmt::format("{}{}", pick(2) ? "n" : "N", i), lasts[pick(lasts.size())], [&](VoterInput& in) {
      in.FirstName = firsts[pick(firsts.size())];
      if (in.LastName.empty() && in.FirstName.empty()) in.FirstName = "x";
      in.PA = pick(2) ? "North" : "south";
      in.BirthDate = pick(3) ? fmt::format("1990-{:02d}-01", 1 + pick(3)) : "";
    });
    if (pick(3) == 0) {
      ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, v.ID).ok());
    }
  }
  std::vector<std::function<void(VoterFilters&)>> filters = {
      [](VoterFilters&) {},
      [](VoterFilters& f) { f.Search = "A"; },
      [](VoterFilters& f) { f.PA = "NORTH"; f.BirthMonth = 2; },
      [&](VoterFilters& f) { f.ElectionID = e->ID; f.VoteStatus = "marked"; },
      [&](VoterFilters& f) { f.ElectionID = " " + e->ID; f.VoteStatus = "Unmarked"; f.Search = "v"; },
      [&](VoterFilters& f) { f.ElectionID = e->ID; },
  };
  for (size_t fi = 0; fi < filters.size(); fi++) {
    for (int64_t pageNo = 1; pageNo <= 25; pageNo++) {
      VoterFilters f;
      filters[fi](f);
      f.Page = pageNo;
      f.PageSize = 7;
      auto got = ListVoters(ctx, *store, lc, f);
      ASSERT_TRUE(got.ok()) << got.error().text();
      VoterWhere w = buildVoterWhere(lc.profileID, f);
      auto want = store->withConn(ctx, [&](storage::Conn& c) -> Result<std::pair<int64_t, std::vector<std::string>>> {
        TOVANA_ASSIGN(auto cnt, c.prepare("SELECT COUNT(*) FROM voters " + w.sql));
        bindArgs(cnt, w.args);
        TOVANA_ASSIGN(bool one, cnt.step());
        int64_t total = one ? cnt.int64(0) : -1;
        TOVANA_ASSIGN(auto st, c.prepare("SELECT id FROM voters " + w.sql + kVoterOrderBy + " LIMIT 7 OFFSET ?"));
        st.bind(bindArgs(st, w.args), (pageNo - 1) * 7);
        std::vector<std::string> ids;
        for (;;) {
          TOVANA_ASSIGN(bool row, st.step());
          if (!row) return std::pair{total, ids};
          ids.push_back(st.text(0));
        }
      });
      ASSERT_TRUE(want.ok()) << want.error().text();
      std::vector<std::string> ids;
      for (const auto& v : got->Items) ids.push_back(v.ID);
      EXPECT_EQ(got->Total, want->first) << "filter " << fi;
      EXPECT_EQ(ids, want->second) << "filter " << fi << " page " << pageNo;
      for (const auto& v : got->Items) {
        bool marked = count("SELECT COUNT(*) FROM election_voter_status WHERE election_id=? AND voter_id=?", e->ID,
                            v.ID) == 1;
        EXPECT_EQ(v.Marked, !trim(f.ElectionID).empty() && marked) << v.ID;
      }
    }
  }
}

TEST_F(QueriesTest, OnlyActiveVotersOfTheProfile) {
  Voter a = add("P1", "Kept");
  Voter b = add("P2", "Hidden");
  exec("UPDATE voters SET active=0 WHERE id=?", b.ID);
  auto other = addForeignProfile();
  ASSERT_TRUE(CreateVoter(ctx, *store, other, kSourceDesktop, voterInput("P3", "Foreign")).ok());
  EXPECT_EQ(lastNames({}), (std::vector<std::string>{"Kept"}));
  auto got = GetVoter(ctx, *store, lc, b.ID);  // a direct read does not look at "active"
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Active);
  (void)a;
}

TEST_F(QueriesTest, OptionLists) {
  auto empty = ListVoterOptions(ctx, *store, lc);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toJSON(*empty).dump(), R"({"polling_areas":[],"zones":[],"genders":[],"vote_preferences":[]})");

  add("O1", "A", [](VoterInput& v) { v.Zone = "East"; v.PA = "North"; v.VotePreference = "Yes"; });
  add("O2", "B", [](VoterInput& v) { v.Zone = "east"; v.PA = "north"; v.Gender = "M"; });
  add("O3", "C", [](VoterInput& v) { v.Zone = "West"; v.PA = "North"; v.Gender = "F"; });
  add("O4", "D", [](VoterInput& v) { v.Zone = "Central"; });
  Voter hidden = add("O5", "E", [](VoterInput& v) { v.Zone = "Hidden"; });
  exec("UPDATE voters SET active=0 WHERE id=?", hidden.ID);
  auto o = ListVoterOptions(ctx, *store, lc);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Zones.size(), 4u);
  EXPECT_EQ(o->Zones.front(), "Central");
  EXPECT_EQ(o->Zones.back(), "West");
  EXPECT_EQ(std::set<std::string>(o->Zones.begin() + 1, o->Zones.end() - 1),
            (std::set<std::string>{"East", "east"}));
  EXPECT_EQ(std::set<std::string>(o->PollingAreas.begin(), o->PollingAreas.end()),
            (std::set<std::string>{"North", "north"}));
  EXPECT_EQ(o->Genders, (std::vector<std::string>{"F", "M"}));
  EXPECT_EQ(o->VotePreferences, (std::vector<std::string>{"Yes"}));
}

// A search text of any length is answered wherever the register or the audit trail is searched:
// one that needs more characters than a field can hold finds nobody, wildcards alone find
// everyone, and a field as long as a cell can be is still found by its whole text.
TEST_F(QueriesTest, SearchTextsOfAnyLengthAreAnswered) {
  add("R-1", "Smith");
  add("R-2", "Jones");
  const std::string longest(xlsx::kMaxCellTextLength, 'x');
  add("R-3", longest);
  const std::string runs(20000, '%');
  std::string spaced;
  for (int i = 0; i < 20000; i++) spaced += "%x";
  struct Case {
    const char* name;
    std::string q;
    int64_t voters;
    bool actorFound;  // the audit's actor filter finds "Head Clerk"
  } cases[] = {
      {"50,000 letters", std::string(50000, 'a'), 0, false},
      {"50,000 %", std::string(50000, '%'), 3, true},
      {"50,000 _", std::string(50000, '_'), 0, false},
      {"a field's whole length", longest, 1, false},
      {"one more than a field holds", longest + "x", 0, false},
      {"one letter amid 40,000 %", runs + "h" + runs, 1, true},
      {"20,000 letters each after a %", spaced, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoterFilters f;
    f.Search = c.q;
    auto page = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(page->Total, c.voters);
    auto report = Report(ctx, *store, lc, "zone", f);
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(report->Total, c.voters);
    auto audit = ListAuditFiltered(ctx, *store, lc, "", c.q, "", "", "", 1, 25);
    ASSERT_TRUE(audit.ok()) << audit.error().text();
    EXPECT_EQ(audit->Total > 0, c.actorFound);
  }
}

// The search state answers as the plain query over "voters" does (the same voters in the same
// order with the same marks, the same report groups) after a long random sequence of creates,
// updates, imports, marks, corrections, locks, writes outside the service's own code, rolled-back
// writes the copy had read, and workspaces written by an older build that stored a state of its own.
TEST_F(QueriesTest, SearchStateMatchesThePlainQuery) {
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const letters[] = {"a", "A", "b", "s", "S", "m", "\u00f8", "\u00d8", "\u00df", "\u212a", "k", " ", "1"};
  const char* const searchLetters[] = {"a", "b", "s", "m", "\u00f8", "ss", "k", "_", "%", "1", " "};
  auto word = [&](const auto& from, size_t n, size_t most) {
    std::string out;
    for (size_t k = 1 + pick(most); k > 0; k--) out += from[pick(n)];
    return out;
  };
  auto input = [&](const std::string& regnum) {
    VoterInput in = voterInput(regnum, word(letters, std::size(letters), 5));
    in.FirstName = word(letters, std::size(letters), 4);
    if (pick(3) == 0) in.MiddleName = word(letters, std::size(letters), 3);
    if (pick(4) == 0) in.OtherName = word(letters, std::size(letters), 3);
    in.Street = word(letters, std::size(letters), 6);
    in.Zone = std::vector<const char*>{"", "East", "east", "West"}[pick(4)];
    in.PA = std::vector<const char*>{"", "North 1", "north 1"}[pick(3)];
    in.Gender = std::vector<const char*>{"", "F", "f", "M"}[pick(4)];
    in.BirthDate = std::vector<const char*>{"", "1980-05-17", "2001-12-05", "1975-05-31"}[pick(4)];
    return in;
  };
  auto election = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(election.ok());
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, election->ID, "active").ok());
  auto foreign = addForeignProfile();
  std::vector<std::string> ids;
  auto same = [&](const std::string& when) {
    VoterFilters f;
    f.Search = pick(8) == 0 ? "" : word(searchLetters, std::size(searchLetters), 3);
    if (pick(2) == 0) f.ElectionID = election->ID;
    f.VoteStatus = std::vector<const char*>{"", "marked", "unmarked"}[pick(3)];
    if (pick(4) == 0) f.PA = "NORTH 1";
    if (pick(6) == 0) f.Gender = " f";
    if (pick(5) == 0) f.BirthMonth = std::vector<int>{5, 12}[pick(2)];
    if (pick(5) == 0) f.BirthDay = std::vector<int>{5, 17, 31}[pick(3)];
    f.PageSize = 100;
    SCOPED_TRACE(fmt::format("{}: search [{}] election [{}] status [{}] pa [{}] gender [{}] born [{}/{}]", when,
                             f.Search, f.ElectionID, f.VoteStatus, f.PA, f.Gender, f.BirthMonth, f.BirthDay));
    const VoterWhere plain = buildVoterWhere(lc.profileID, f);
    std::vector<std::pair<std::string, bool>> want;
    auto r = store->withConn(ctx, [&](storage::Conn& c) -> Status {
      TOVANA_ASSIGN(storage::Stmt st,
                    c.prepare(fmt::format("SELECT id, EXISTS(SELECT 1 FROM election_voter_status WHERE voter_id=id "
                                          "AND election_id=?) FROM voters {}{}",
                                          plain.sql, kVoterOrderBy)));
      st.bind(1, f.ElectionID);
      bindArgs(st, plain.args, 2);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) return {};
        want.emplace_back(st.text(0), !f.ElectionID.empty() && st.int64(1) == 1);
      }
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::pair<std::string, bool>> got;
    for (f.Page = 1;; f.Page++) {
      auto page = ListVoters(ctx, *store, lc, f);
      ASSERT_TRUE(page.ok()) << page.error().text();
      EXPECT_EQ(page->Total, static_cast<int64_t>(want.size()));
      for (const auto& v : page->Items) got.emplace_back(v.ID, v.Marked);
      if (page->Items.size() < 100) break;
    }
    ASSERT_EQ(got, want);
    auto report = Report(ctx, *store, lc, "zone", f);
    auto plainReport =
        store->withConn(ctx, [&](storage::Conn& c) { return reportOver(c, "zone", "zone", plain); });
    ASSERT_TRUE(report.ok() && plainReport.ok());
    ASSERT_EQ(toJSON(*report).dump(), toJSON(*plainReport).dump());
  };
  ImportJobs jobs;
  for (int step = 0; step < 500; step++) {
    const size_t op = ids.size() < 10 ? 0 : pick(15);
    std::string what;
    if (op <= 2) {
      ids.push_back(createVoter(input(fmt::format("R{}", step))).ID);
      what = "create";
    } else if (op <= 4) {
      const std::string& id = ids[pick(ids.size())];
      auto v = GetVoter(ctx, *store, lc, id);
      if (v.ok()) {
        ASSERT_TRUE(UpdateVoter(ctx, *store, lc, id, kSourceDesktop, input(v->Regnum)).ok());
      }
      what = "update";
    } else if (op == 5) {
      (void)MarkVoter(ctx, *store, lc, election->ID, ids[pick(ids.size())]);
      what = "mark";
    } else if (op == 6) {
      (void)UnmarkVoter(ctx, *store, lc, election->ID, ids[pick(ids.size())], "desk error");
      what = "correction";
    } else if (op == 7) {
      ASSERT_TRUE(CreateVoter(ctx, *store, foreign, kSourceDesktop, input(fmt::format("F{}", step))).ok());
      what = "foreign create";
    } else if (op == 8) {
      // Known numbers overwritten, new ones added.
      std::vector<std::vector<std::string>> rows = {{"regnum", "lastName", "firstName", "street"}};
      for (int r = 0; r < 5; r++) {
        rows.push_back({r % 2 == 0 ? fmt::format("R{}", pick(step + 1)) : fmt::format("I{}-{}", step, r),
                        word(letters, std::size(letters), 5), word(letters, std::size(letters), 5),
                        word(letters, std::size(letters), 5)});
      }
      importSheet(jobs, rows);
      what = "import";
    } else if (op == 9) {
      reopen();
      what = "lock and unlock";
    } else if (op == 10) {
      // Writes outside our own code: a rename, a deactivation, a removal (marks go with it).
      const std::string& id = ids[pick(ids.size())];
      exec("UPDATE voters SET last_name=?, active=?, birth_date=? WHERE id=?", word(letters, std::size(letters), 4),
           static_cast<int64_t>(pick(4) != 0), std::vector<const char*>{"1990-05-05", "05/05/1990", "1990-5-5"}[pick(3)],
           id);
      if (pick(3) == 0) exec("DELETE FROM voters WHERE id=?", ids[pick(ids.size())]);
      what = "plain writes";
    } else if (op == 11) {
      // A workspace written by an older build, which kept a (now stale) search state in it with
      // triggers of its own: the open lets it go, and the searches read the register.
      exec("CREATE TABLE IF NOT EXISTS voter_search_state (version INTEGER NOT NULL)");
      exec("CREATE TABLE IF NOT EXISTS voter_search (id TEXT PRIMARY KEY, search BLOB NOT NULL) WITHOUT ROWID");
      exec("CREATE TABLE IF NOT EXISTS voter_search_queue (id TEXT PRIMARY KEY) WITHOUT ROWID");
      exec("CREATE TRIGGER IF NOT EXISTS voter_search_updated AFTER UPDATE ON voters BEGIN "
           "INSERT OR IGNORE INTO voter_search_queue(id) VALUES(new.id); END");
      exec("INSERT OR REPLACE INTO voter_search(id, search) SELECT id, x'00' FROM voters");
      exec("UPDATE voters SET street=? WHERE id=?", word(letters, std::size(letters), 4), ids[pick(ids.size())]);
      reopen();
      auto left = store->withConn(ctx, [&](storage::Conn& c) {
        return c.queryInt("SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'voter_search%'");
      });
      ASSERT_TRUE(left.ok());
      EXPECT_EQ(*left, 0);
      what = "written by an older build";
    } else if (op == 12 || op == 13) {
      // A write that the copy reads inside its transaction, which is then rolled back, leaves the
      // voter as it was: with the copy read before (13) or first read inside it (12).
      if (op == 12) reopen();
      const std::string& id = ids[pick(ids.size())];
      auto r = store->transaction(ctx, [&](storage::Conn& tx) -> Status {
        TOVANA_TRY(tx.run("UPDATE voters SET last_name=?, street=?, pa=? WHERE id=?",
                          word(letters, std::size(letters), 4), word(letters, std::size(letters), 4),
                          word(letters, std::size(letters), 2), id));
        TOVANA_TRY(storage::loadSearchState(tx));
        return Error("changed my mind");
      });
      ASSERT_FALSE(r.ok());
      what = op == 12 ? "rolled back, first read inside" : "rolled back";
    } else {
      what = "read";
    }
    same(fmt::format("step {} ({})", step, what));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A search scans what its first lease took, without the connection: writes made meanwhile leave
// that view whole (its texts still readable), a mark leaves it current, and a voter's edit makes it
// stale, which is what sends the listing back to one lease.
TEST_F(QueriesTest, ASearchTakenOutlivesTheWritesAfterIt) {
  const std::string smith = add("R-1", "Smith").ID;
  const std::string other = add("R-2", "Smithers").ID;
  add("R-3", "Jones");
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());
  VoterFilters f;
  f.Search = "smith";
  f.ElectionID = e->ID;
  f.VoteStatus = "unmarked";
  auto current = [&](const SearchTaken& t) {
    auto r = store->withConn(ctx, [&](storage::Conn& c) { return searchStillCurrent(c, t); });
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  };
  auto names = [&](SearchTaken& t) {
    std::vector<std::string> out;
    EXPECT_TRUE(scanSearchRows(ctx, t.scan, t.snapshot, [&](const storage::SearchRow& r) {
                  out.emplace_back(r.lastName());
                }).ok());
    std::sort(out.begin(), out.end());
    return out;
  };

  auto t = takeSearch(ctx, *store, lc.profileID, f);
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, other).ok());
  EXPECT_TRUE(current(*t));
  VoterInput in = voterInput("R-1", "Smythe");
  ASSERT_TRUE(UpdateVoter(ctx, *store, lc, smith, kSourceDesktop, in).ok());
  for (int i = 0; i < 3000; i++) add(fmt::format("N-{}", i), "Newman");  // the copy's chunks made anew
  (void)ListVoters(ctx, *store, lc, f);
  EXPECT_FALSE(current(*t));
  EXPECT_EQ(names(*t), (std::vector<std::string>{"Smith", "Smithers"}));

  // The listing itself answers as the register is now.
  auto page = ListVoters(ctx, *store, lc, f);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 0);
  f.VoteStatus = "marked";
  page = ListVoters(ctx, *store, lc, f);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Total, 1);
  EXPECT_EQ(page->Items[0].LastName, "Smithers");
}

// The log that a search reading the marks in steps looks back on: it names the voters whose mark
// in the election was written after a position (a rolled-back mark not), and says when it no
// longer reaches back that far.
TEST_F(QueriesTest, TheMarkLogNamesTheMarksWrittenSince) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; i++) ids.push_back(add(fmt::format("R-{}", i), "Smith").ID);
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());
  ASSERT_TRUE(ListVoters(ctx, *store, lc, {}).ok());  // the copy is kept from here on
  auto position = [&] {
    auto p = store->withConn(ctx, [&](storage::Conn& c) { return storage::markLogPosition(c); });
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : -1;
  };
  auto since = [&](int64_t p) {
    auto r = store->withConn(ctx, [&](storage::Conn& c) { return storage::marksWrittenSince(c, p, e->ID); });
    EXPECT_TRUE(r.ok());
    std::optional<std::set<std::string>> out;
    if (r.ok() && *r) out.emplace((*r)->begin(), (*r)->end());
    return out;
  };
  const int64_t start = position();
  ASSERT_GE(start, 0);
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, ids[0]).ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, ids[1]).ok());
  ASSERT_TRUE(UnmarkVoter(ctx, *store, lc, e->ID, ids[1], "desk error").ok());
  auto undone = store->transaction(ctx, [&](storage::Conn& tx) -> Status {
    TOVANA_TRY(tx.run("INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by) "
                      "VALUES(?, ?, '2026-05-04T08:00:00Z', ?)",
                      e->ID, ids[2], lc.adminID));
    return Error("changed my mind");
  });
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(since(start), (std::set<std::string>{ids[0], ids[1]}));
  const int64_t later = position();
  EXPECT_EQ(since(later), std::set<std::string>{});
  // Thousands of marks later the log has let the oldest go.
  auto many = store->transaction(ctx, [&](storage::Conn& tx) -> Status {
    for (int round = 0; round < 4200; round++) {
      TOVANA_TRY(tx.run("INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by) "
                        "VALUES(?, ?, '2026-05-04T08:00:00Z', ?)",
                        e->ID, ids[3], lc.adminID));
      TOVANA_TRY(tx.run("DELETE FROM election_voter_status WHERE voter_id=?", ids[3]));
    }
    return {};
  });
  ASSERT_TRUE(many.ok()) << many.error().text();
  (void)position();
  EXPECT_EQ(since(start), std::nullopt);
}

// A whole registration number is looked up in the register's index only where that finds what the
// text search finds: not where a longer number holds it, another field holds a digit, or a number
// is written in a form (white space, a sign that folds to a letter) that its normalised form is not.
TEST_F(QueriesTest, AWholeRegistrationNumberFindsWhatTheTextSearchFinds) {
  struct Case {
    const char* name;
    std::vector<std::vector<const char*>> voters;  // regnum, last name, street
    const char* search;
    std::vector<const char*> found;  // regnums
  } cases[] = {
      {"the number alone", {{"K0001", "Smith", ""}, {"K0002", "Jones", ""}}, "k0001", {"K0001"}},
      {"held by a longer number", {{"K0001", "Smith", ""}, {"K00011", "Brown", ""}}, "K0001", {"K0001", "K00011"}},
      {"held by a street", {{"K0001", "Smith", ""}, {"K0003", "Lee", "Flat K0001 Road"}}, "K0001", {"K0001", "K0003"}},
      {"written with a folding sign", {{"\u212a0001", "Kay", ""}, {"K0002", "Jones", ""}}, "k0001", {"\u212a0001"}},
      {"written with a space", {{"K 0004", "Kay", ""}, {"K0005", "Jones", ""}}, "K0004", {}},
      {"not a number", {{"K0001", "Smith", ""}}, "smith", {"K0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM voters");
    for (const auto& v : c.voters) add(v[0], v[1], [&](VoterInput& in) { in.Street = v[2]; });
    VoterFilters f;
    f.Search = c.search;
    auto page = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(page.ok()) << page.error().text();
    std::multiset<std::string> got, want(c.found.begin(), c.found.end());
    for (const auto& v : page->Items) got.insert(v.Regnum);
    EXPECT_EQ(got, want);
    EXPECT_EQ(page->Total, static_cast<int64_t>(want.size()));
  }
}

// (It reads the C library's own heap counters, which only glibc keeps.)
#ifdef __GLIBC__
// Memory follows the register: a voter whose area is set 800 times to a new long text, with the
// desk's area list and the turnout read after each save, leaves the search copy holding only the
// texts the register holds now, and the process's heap grows by far less than the texts it saw.
TEST_F(QueriesTest, EditedTextsAreLetGo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer owns the allocator";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
#endif
  const std::string id = add("R-1", "Smith").ID;
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());
  ASSERT_TRUE(MarkVoter(ctx, *store, lc, e->ID, id).ok());
  auto edit = [&](int i) {
    auto v = GetVoter(ctx, *store, lc, id);
    ASSERT_TRUE(v.ok());
    VoterInput in;
    static_cast<VoterFields&>(in) = static_cast<const VoterFields&>(*v);
    in.PA = fmt::format("{:04}", i) + std::string(30000, 'p');
    ASSERT_TRUE(UpdateVoter(ctx, *store, lc, id, kSourceDesktop, in).ok());
    VoterFilters f;
    f.PA = in.PA;
    f.ElectionID = e->ID;
    auto page = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->Total, 1);
    auto turnout = Turnout(ctx, *store, lc, e->ID);
    ASSERT_TRUE(turnout.ok());
    ASSERT_EQ(turnout->Voted, 1);
  };
  for (int i = 0; i < 50; i++) edit(i);
  const size_t before = mallinfo2().uordblks;
  for (int i = 50; i < 850; i++) {
    edit(i);
    if (HasFatalFailure()) return;
  }
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (size_t{40} << 20)) << "heap " << before << " -> " << after << " bytes";
  auto held = store->withConn(ctx, [&](storage::Conn& c) -> Result<size_t> {
    TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
    return copy->liveValues();
  });
  ASSERT_TRUE(held.ok());
  // The profile, the area, the zone, the gender and the vote preference of one voter.
  EXPECT_LE(*held, 5u);
}
#endif

// Long stored names and a long search text that almost matches them everywhere (which once made a
// read hold the workspace for seconds): the list, the desk's search, a report and both exports are
// all answered, and a desk's mark sent beside them is answered too. How the connection is handed to
// a waiting mark between runs is checked in the store's own tests.

TEST_F(QueriesTest, LongTextsAndALongSearchAreAnsweredBesideAMark) {
  const std::string name(32000, 'a');
  std::string voterID;
  for (int i = 0; i < 40; i++) {
    voterID = add(fmt::format("R-{}", i), name, [&](VoterInput& in) { in.FirstName = in.Street = name; }).ID;
  }
  auto e = CreateElection(ctx, *store, lc, "General", "2026-05-04");
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(SetElectionStatus(ctx, *store, lc, e->ID, "active").ok());

  VoterFilters f;
  f.Search = std::string(16000, 'a') + "b";
  VoterFilters desk = f;
  desk.ElectionID = e->ID;
  VoterFilters found;
  found.Search = std::string(16000, 'a');
  std::atomic<int> failed{0};
  auto answered = [&](const auto& r) {
    if (!r.ok()) failed++;
  };
  std::vector<std::function<void()>> work = {
      [&] {
        auto r = ListVoters(ctx, *store, lc, f);
        answered(r);
        if (r.ok() && r->Total != 0) failed++;
      },
      [&] {
        auto r = ListVoters(ctx, *store, lc, found);
        answered(r);
        if (r.ok() && r->Total != 40) failed++;
      },
      [&] { answered(ListVoters(ctx, *store, lc, desk)); },
      [&] { answered(Report(ctx, *store, lc, "zone", found)); },
      [&] { answered(ExportVoters(ctx, *store, lc, f)); },
      [&] { answered(ExportVoters(ctx, *store, lc, found)); },
  };
  std::vector<std::thread> threads;
  for (auto& w : work) threads.emplace_back(w);
  auto marked = MarkVoter(ctx, *store, lc, e->ID, voterID);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ(marked->Voted, 1);
  EXPECT_EQ(failed, 0);
}

TEST(VoterWhere, BindsInConditionOrder) {
  VoterFilters f;
  f.Search = " Ab ";
  f.Gender = " F";
  f.BirthMonth = 2;
  f.ElectionID = " e1 ";
  f.VoteStatus = "Unmarked";
  VoterWhere w = buildVoterWhere("p1", f);
  EXPECT_EQ(w.sql.rfind("WHERE +profile_id = ? AND active = 1 AND (", 0), 0u) << w.sql;
  EXPECT_NE(w.sql.find("NOT EXISTS (SELECT 1 FROM election_voter_status evs"), std::string::npos);
  std::vector<SqlArg> want = {std::string("p1")};
  for (int i = 0; i < 6; i++) want.emplace_back(std::string("%ab%"));
  want.emplace_back(std::string("F"));
  want.emplace_back(int64_t{2});
  want.emplace_back(std::string("e1"));
  EXPECT_EQ(w.args, want);
  EXPECT_EQ(buildVoterWhere("p1", {}).sql, "WHERE +profile_id = ? AND active = 1");
}


// A large register's first read after an unlock is read in two halves at once, the later one on
// a connection of its own: voters written between its steps (one in each half changed, one
// removed, one added) are found as the plain query finds them once the read is done.
std::atomic<int> wholeReadSteps{0};
std::atomic<int> writesLetIn{0};
storage::Store* readStore = nullptr;

void letAWriteIn() {
  // At the first steps, a write queued for the connection is let in between the steps.
  if (++wholeReadSteps > 3) return;
  writesLetIn++;
  const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
  while (readStore->waitingForLease() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(QueriesTest, AReadInTwoHalvesKeepsTheWritesBetweenItsSteps) {
  const int64_t voters = 10 * storage::kSearchLoadRowids;
  const std::vector<std::string> ids = insertVoters(voters, [&](int64_t i) {
    VoterInput in = voterInput(fmt::format("R{:05d}", i), fmt::format("Name{}", i % 50));
    in.Zone = fmt::format("Zone {}", i % 3);
    return in;
  });
  reopen();
  wholeReadSteps = 0;
  writesLetIn = 0;
  readStore = store.get();
  storage::setSearchLoadStepHookForTesting(letAWriteIn);
  std::thread writer([&] {
    auto letIn = [&](int n) {
      const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
      while (writesLetIn < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    letIn(1);
    VoterInput late = voterInput("R99999", "Moved");
    late.Zone = "Zone 9";
    EXPECT_TRUE(UpdateVoter(ctx, *store, lc, ids.back(), kSourceDesktop, late).ok());
    letIn(2);
    VoterInput early = voterInput("R00001", "Moved");
    EXPECT_TRUE(UpdateVoter(ctx, *store, lc, ids[1], kSourceDesktop, early).ok());
    EXPECT_TRUE(store
                    ->withConn(ctx, [&](storage::Conn& c) {
                      return c.run("DELETE FROM voters WHERE id=?", ids[static_cast<size_t>(voters * 3 / 4)]);
                    })
                    .ok());
    letIn(3);
    createVoter(voterInput("R77777", "Moved"));
  });
  VoterFilters all;
  auto first = ListVoters(ctx, *store, lc, all);
  writer.join();
  storage::setSearchLoadStepHookForTesting(nullptr);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(writesLetIn.load(), 3);
  for (const char* text : {"", "moved", "name7", "r0000"}) {
    VoterFilters f;
    f.Search = text;
    f.PageSize = 100;
    SCOPED_TRACE(text);
    const VoterWhere plain = buildVoterWhere(lc.profileID, f);
    std::vector<std::string> want;
    ASSERT_TRUE(store
                    ->withConn(ctx,
                               [&](storage::Conn& c) -> Status {
                                 TOVANA_ASSIGN(storage::Stmt st, c.prepare(fmt::format("SELECT id FROM voters {}{} LIMIT 100",
                                                                                      plain.sql, kVoterOrderBy)));
                                 bindArgs(st, plain.args, 1);
                                 for (;;) {
                                   TOVANA_ASSIGN(bool row, st.step());
                                   if (!row) return {};
                                   want.push_back(st.text(0));
                                 }
                               })
                    .ok());
    auto page = ListVoters(ctx, *store, lc, f);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> got;
    for (const auto& v : page->Items) got.push_back(v.ID);
    EXPECT_EQ(got, want);
    auto total = store->withConn(ctx, [&](storage::Conn& c) -> Result<int64_t> {
      TOVANA_ASSIGN(storage::Stmt st, c.prepare(fmt::format("SELECT COUNT(*) FROM voters {}", plain.sql)));
      bindArgs(st, plain.args, 1);
      TOVANA_ASSIGN(bool row, st.step());
      return row ? st.int64(0) : -1;
    });
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(page->Total, *total);
    auto report = Report(ctx, *store, lc, "zone", f);
    auto plainReport = store->withConn(ctx, [&](storage::Conn& c) { return reportOver(c, "zone", "zone", plain); });
    ASSERT_TRUE(report.ok() && plainReport.ok());
    EXPECT_EQ(toJSON(*report).dump(), toJSON(*plainReport).dump());
  }
}


#ifndef _WIN32
// A busy service can have no file left for a second connection to the workspace (every descriptor
// taken by the desks' connections): the first read after an unlock then reads it all on the store's
// own connection, and answers as always.
TEST_F(QueriesTest, AFirstReadWithoutRoomForASecondConnectionStillAnswers) {
#if TOVANA_TEST_UNDER_ASAN
  GTEST_SKIP() << "not run under the sanitizers: their memory checks need free descriptors and report false faults without them";
#endif
  const int64_t voters = 10 * storage::kSearchLoadRowids;
  insertVoters(voters, [&](int64_t i) { return voterInput(fmt::format("R{:05d}", i), fmt::format("Name{}", i % 50)); });
  reopen();
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const int openErrno = errno;
  VoterFilters f;
  f.Search = "name7";
  auto page = ListVoters(ctx, *store, lc, f);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(openErrno, EMFILE);
  ASSERT_TRUE(page.ok()) << page.error().text();
  int64_t named7 = 0;
  for (int64_t i = 0; i < voters; i++) named7 += i % 50 == 7;
  EXPECT_EQ(page->Total, named7);
}
#endif  // _WIN32

}  // namespace
}  // namespace tovana::domain
