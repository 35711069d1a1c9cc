// Voter and summary routes against the real program: query parameters, statuses, codes and exact
// error bodies, and the 423 gate in front of every store route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/routes_voters.h"
#include "api_routes_fixture.h"

namespace tovana::api {
namespace {

using testing::errorBody;
using testing::RoutesService;
using testing::voterBody;

// The page reported when a page number overflows: it is clamped to the largest int64_t.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class VoterRoutes : public ::testing::Test {
 protected:
  // Four voters in fixed order of last name: Abel (R-4), Jones (R-2), Smith (R-1), Young (R-3).
  // R-4 has no zone, and only R-1 and R-2 were born in March.
  static void SetUpTestSuite() {
    svc_ = new RoutesService();
    // Three polling areas, March and other birthdays, one "Smith".
    svc_->createVoter(voterBody("R-1", "Ann", "Smith", "A", "North", "1980-03-05"));
    svc_->createVoter(voterBody("R-2", "Ben", "Jones", "B", "South", "1975-03-20"));
    svc_->createVoter(voterBody("R-3", "Cy", "Young", "A", "North", "1990-07-01"));
    svc_->createVoter(voterBody("R-4", "Di", "Abel", "C", "", "1966-11-30"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static RoutesService* svc_;
};
RoutesService* VoterRoutes::svc_ = nullptr;

// Registration numbers of one answer page, in the answer's order.
std::vector<std::string> regnums(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& v : page["items"]) out.push_back(v["regnum"]);
  return out;
}

TEST_F(VoterRoutes, QueryParameters) {
  struct Case {
    const char* query;
    std::vector<std::string> regnums;  // in the list's order: last name, first name
    int64_t page;
    int64_t pageSize;
  };
  // These lists hold only the four suite voters. The test relies on running before
  // CreateReadUpdate adds more, which matches gtest's default order of definition. A repeated
  // parameter counts with its first value only: pa=A&pa=B gives A's R-1 and R-3, without B's R-2.
  // page_size 500 is capped to 100; an unreadable or zero value falls back to page 1 and size 25.
  // %2B decodes to "+3", which reads as March.
  const std::vector<Case> cases = {
      {"", {"R-4", "R-2", "R-1", "R-3"}, 1, 25},
      {"page=abc&page_size=500", {"R-4", "R-2", "R-1", "R-3"}, 1, 100},
      {"pa=A&pa=B", {"R-1", "R-3"}, 1, 25},
      {"birth_month=%2B3", {"R-2", "R-1"}, 1, 25},
      // "+" is a blank in a query, and " 3" is no number: no month filter.
      {"birth_month=+3", {"R-4", "R-2", "R-1", "R-3"}, 1, 25},
      {"birth_month=3.0", {"R-4", "R-2", "R-1", "R-3"}, 1, 25},
      {"birth_month=3&birth_day=20", {"R-2"}, 1, 25},
      {"q=%20smith%20", {"R-1"}, 1, 25},
      {"zone=North&zone=South", {"R-1", "R-3"}, 1, 25},
      {"page=2&page_size=3", {"R-3"}, 2, 3},
      {"page=-99999999999999999999&page_size=0", {"R-4", "R-2", "R-1", "R-3"}, 1, 25},
      {"page=99999999999999999999&page_size=1", {}, kMax, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = svc_->call("GET", std::string("/v1/desktop/voters?") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    auto page = nlohmann::json::parse(a.body);
    EXPECT_EQ(regnums(page), c.regnums);
    EXPECT_EQ(page["page"], c.page);
    EXPECT_EQ(page["page_size"], c.pageSize);
  }
}

TEST_F(VoterRoutes, CreateReadUpdate) {
  // The surrounding blanks of " r 9 " are trimmed in the stored number, which keeps its inner
  // blank and lower case.
  auto body = voterBody(" r 9 ", "Eve", "Stone", "B");
  auto created = svc_->call("POST", "/v1/desktop/voters", body.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto v = nlohmann::ordered_json::parse(created.body);
  EXPECT_EQ(v.begin().key(), "id");
  EXPECT_EQ(v["regnum"], "r 9");  // trimmed; only the lookup key is normalised
  EXPECT_EQ(v["active"], true);
  const std::string id = v["id"];

  auto got = svc_->call("GET", "/v1/desktop/voters/" + id);
  EXPECT_EQ(got.status, 200);
  // The read answer equals the create answer byte for byte, member order included.
  EXPECT_EQ(got.body, created.body);

  body["firstName"] = "Eva";
  auto updated = svc_->call("PUT", "/v1/desktop/voters/" + id, body.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(nlohmann::json::parse(updated.body)["firstName"], "Eva");

  // Members are matched without regard to case, like every request record; left-out ones are empty.
  auto loose = svc_->call("POST", "/v1/desktop/voters", R"({"REGNUM":"R-10","lastname":"Vale"})");
  ASSERT_EQ(loose.status, 201) << loose.body;
  EXPECT_EQ(nlohmann::json::parse(loose.body)["lastName"], "Vale");
}

TEST_F(VoterRoutes, VoterFailures) {
  auto extra = voterBody("R-20", "Al", "Bo");
  extra["nickname"] = "x";
  auto noRegnum = voterBody("  ", "Al", "Bo");
  auto noName = voterBody("R-21", "", "");
  auto oldAge = voterBody("R-22", "Al", "Bo");
  oldAge["age"] = 131;
  auto badDate = voterBody("R-23", "Al", "Bo", "", "", "1980-02-30");
  auto duplicate = voterBody("r-1", "Al", "Bo");
  auto textAge = voterBody("R-24", "Al", "Bo");
  textAge["age"] = "12";

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The duplicate case sends "r-1" against the stored R-1, so the comparison goes by the
  // normalised lookup key. A text age is refused as an invalid body, not converted. An unknown id
  // answers 404 on read but 400 INVALID_VOTER on update. Trailing content ("{}{}") is refused.
  const std::vector<Case> cases = {
      {"undeclared member", "POST", "/v1/desktop/voters", extra.dump(), 400,
       errorBody("INVALID_VOTER", "request body is invalid")},
      {"age as text", "POST", "/v1/desktop/voters", textAge.dump(), 400,
       errorBody("INVALID_VOTER", "request body is invalid")},
      {"empty body", "POST", "/v1/desktop/voters", "", 400, errorBody("INVALID_VOTER", "request body is invalid")},
      {"no number", "POST", "/v1/desktop/voters", noRegnum.dump(), 400,
       errorBody("INVALID_VOTER", "registration number is required")},
      {"no name", "POST", "/v1/desktop/voters", noName.dump(), 400,
       errorBody("INVALID_VOTER", "first name or last name is required")},
      {"age", "POST", "/v1/desktop/voters", oldAge.dump(), 400,
       errorBody("INVALID_VOTER", "age must be between 0 and 130")},
      {"date", "POST", "/v1/desktop/voters", badDate.dump(), 400,
       errorBody("INVALID_VOTER", "birth_date must use YYYY-MM-DD")},
      {"duplicate", "POST", "/v1/desktop/voters", duplicate.dump(), 400,
       errorBody("INVALID_VOTER", "a voter with this registration number already exists")},
      {"unknown id", "GET", "/v1/desktop/voters/unknown", "", 404,
       errorBody("VOTER_NOT_FOUND", "Voter was not found.")},
      {"update of an unknown id", "PUT", "/v1/desktop/voters/unknown", voterBody("R-30", "Al", "Bo").dump(), 400,
       errorBody("INVALID_VOTER", "voter was not found")},
      {"update with a refused body", "PUT", "/v1/desktop/voters/unknown", "{}{}", 400,
       errorBody("INVALID_VOTER", "request body is invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = svc_->call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST_F(VoterRoutes, OptionsAndSummary) {
  // Options list the distinct non-empty values: R-4's empty zone is missing, and genders is empty
  // because every voter's gender is "".
  auto opts = svc_->json("GET", "/v1/desktop/voters/options");
  EXPECT_EQ(opts["polling_areas"], nlohmann::json({"A", "B", "C"}));
  EXPECT_EQ(opts["zones"], nlohmann::json({"North", "South"}));
  EXPECT_EQ(opts["genders"], nlohmann::json::array());
  auto summary = svc_->json("GET", "/v1/desktop/summary");
  // At least 4, because earlier tests in the suite add voters to the same program.
  EXPECT_GE(summary["voters"].get<int64_t>(), 4);
  EXPECT_FALSE(summary.contains("active_election"));
}

// A search the routes accept is answered: texts far longer than any field answer like any other,
// and so does one over long stored names with a long search text that almost matches them
// everywhere (which once took seconds and was refused), while a desk's mark sent meanwhile goes
// through.
TEST(VoterSearchRoutes, LongAndCostlySearchesAreAnswered) {
  RoutesService svc;
  const std::string name(32000, 'a');
  std::vector<std::string> voters;
  // Forty-one voters whose first and last names are each 32000 'a's.
  for (int i = 0; i < 41; i++) voters.push_back(svc.createVoter(voterBody("R-" + std::to_string(i), name, name)));
  auto created = svc.json("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-05-01"})");
  const std::string election = created["id"];
  // The election is made active before any voter is marked in it.
  ASSERT_EQ(svc.call("PUT", "/v1/desktop/elections/" + election + "/status", R"({"status":"active"})").status, 200);

  std::string wildcards;
  // Each "%25" decodes to "%". The search below counts all 41 voters, so these percent signs match
  // anything and not only themselves.
  for (int i = 0; i < 20000; i++) wildcards += "%25";
  for (const std::string& target : {"/v1/desktop/voters?q=" + std::string(50000, 'b'),
                                    "/v1/desktop/reports/rows?type=zone&q=" + std::string(50000, 'b'),
                                    "/v1/desktop/audit?actor=" + std::string(50000, 'b')}) {
    SCOPED_TRACE(target.substr(0, 40));
    auto a = svc.call("GET", target);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body)["total"], 0);
  }
  auto all = svc.call("GET", "/v1/desktop/voters?q=" + wildcards);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(nlohmann::json::parse(all.body)["total"], 41);

  // Names hold only 'a', so costly matches nothing after 7999 matching characters. The answers
  // count all 41 for matching, so its '_' stands for any single character.
  const std::string costly = std::string(7999, 'a') + "b";
  const std::string matching = std::string(7999, 'a') + "_";
  const std::vector<std::pair<std::string, int>> searches = {
      {"/v1/desktop/voters?q=" + costly, 0},
      {"/v1/desktop/voters?q=" + matching + "&election_id=" + election, 41},
      {"/v1/desktop/reports/summary?type=zone&q=" + costly, 0},
      {"/v1/desktop/reports/rows?type=zone&q=" + matching, 41}};
  size_t marks = 0;
  auto timed = [](auto&& call) {
    const auto sent = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - sent;
  };
  // Each call marks the next voter; four searches with two marks each use 8 of the 41 voters, each
  // marked only once.
  auto mark = [&] {
    auto m = svc.call("POST", "/v1/desktop/elections/" + election + "/voters/" + voters[marks++] + "/mark");
    EXPECT_EQ(m.status, 200) << m.body;
  };
  for (const auto& asked : searches) {
    const std::string& target = asked.first;
    const int total = asked.second;
    SCOPED_TRACE(target.substr(0, 30));
    // A mark and the search each alone, just before, give this machine's pace at this moment.
    const auto markAlone = timed(mark);
    const auto searchAlone = timed([&] { EXPECT_EQ(svc.call("GET", target).status, 200); });
    testing::HttpAnswer search;
    std::thread searching([&] { search = svc.call("GET", target); });
    // The pause gives the search time to be under way before the mark is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto markTook = timed(mark);
    searching.join();
    // A mark waits for a search's reads at most, not for the search to be over and then some;
    // what the matching itself costs is bounded in steps by the matcher's own test.
    EXPECT_LT(markTook, std::chrono::seconds(3) + 20 * markAlone + 2 * searchAlone)
        << "a mark alone took " << markAlone.count() << " ns, the search alone " << searchAlone.count() << " ns";
    ASSERT_EQ(search.status, 200) << search.body.substr(0, 200);
    EXPECT_EQ(nlohmann::json::parse(search.body)["total"], total);
  }
}

// Every route that needs the open store answers a locked workspace with 423 before it reads
// anything, a malformed body or an oversized upload included.
TEST(StoreRoutes, LockedWorkspaceAnswers423First) {
  RoutesService svc;
  // Only routes outside this set are expected to answer 423 while the workspace is locked.
  ASSERT_EQ(svc.call("POST", "/v1/desktop/lock").status, 204);
  const std::set<std::string_view> open = {"health",      "ready",          "bootstrap",     "setup",
                                           "unlock",      "lock",           "migrateVault",  "createBackup",
                                           "inspectBackup", "restoreBackup", "privacy",       "telemetry",
                                           "telemetryStatus", "validateCloud"};
  int checked = 0;
  for (const auto& r : kRouteTable) {
    if (open.count(r.name)) continue;
    // Only the first {id} and {voterId} in each pattern become "x"; no real record needs to exist,
    // because 423 must come before any lookup.
    std::string target(r.pattern);
    for (const char* w : {"{id}", "{voterId}"}) {
      if (auto at = target.find(w); at != std::string::npos) target.replace(at, std::string_view(w).size(), "x");
    }
    SCOPED_TRACE(std::string(r.method) + " " + target);
    // The body is malformed on purpose, so the answer must be 423 rather than a body refusal.
    auto a = svc.call(std::string(r.method), target, "{not json");
    EXPECT_EQ(a.status, 423);
    EXPECT_EQ(a.body, testing::kLockedBody);
    checked++;
  }
  // Pins the number of gated routes in kRouteTable. A route added to or removed from the table
  // changes this count.
  EXPECT_EQ(checked, 26);
}

}  // namespace
}  // namespace tovana::api
