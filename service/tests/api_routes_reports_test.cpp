// Report routes against the real program: rows and summaries of an imported register, their
// refusals, and the turnout workbook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api_routes_fixture.h"
#include "workbook_fixtures.h"

namespace tovana::api {
namespace {

using testing::errorBody;

// One program for the suite, its register imported through the route.
class ReportRoutes : public testing::ImportedRegister {};

TEST_F(ReportRoutes, ReportsAndTurnoutExport) {
  // P2 holds every i with i % 3 != 0, which is 80 of 120. Page 2 of 50 covers rows 51 to 80, so it
  // holds 30 items.
  auto rows = svc_->json("GET", "/v1/desktop/reports/rows?type=polling_area&pa=P2&page=2&page_size=50");
  EXPECT_EQ(rows["page"], 2);
  EXPECT_EQ(rows["page_size"], 50);
  EXPECT_EQ(rows["total"], 80);  // two of every three voters are in P2
  EXPECT_EQ(rows["items"].size(), 30u);

  // The zone summary's total must equal the workspace's own voter count.
  const int64_t voters = svc_->json("GET", "/v1/desktop/summary")["voters"];
  auto summary = svc_->json("GET", "/v1/desktop/reports/summary?type=zone");
  EXPECT_EQ(summary["total"], voters);

  struct Case {
    std::string target;
    std::string message;
  };
  // Report types are case sensitive ("Zone" is refused). turnout is no summary type and needs an
  // election_id elsewhere, and birth_month must be a whole number; "3.0" is refused here, though
  // the voter list merely ignores it.
  const std::vector<Case> refusals = {
      {"/v1/desktop/reports/summary?type=birthday", "birthday report requires a month"},
      {"/v1/desktop/reports/summary?type=turnout", "report type is invalid"},
      {"/v1/desktop/reports/summary?type=Zone", "report type is invalid"},
      {"/v1/desktop/reports/rows?type=nope", "report type is invalid"},
      {"/v1/desktop/reports/rows?type=turnout", "election was not found"},
      {"/v1/desktop/reports/export.xlsx?type=turnout", "election was not found"},
      {"/v1/desktop/reports/export.xlsx?type=birthday&birth_month=3.0", "birthday report requires a month"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    auto a = svc_->call("GET", c.target);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, errorBody("INVALID_REPORT", c.message));
  }

  // With a fresh election, the turnout rows cover every voter, and the workbook's first sheet is
  // named Turnout.
  auto created = svc_->json("POST", "/v1/desktop/elections", R"({"name":"By-election","election_date":"2026-06-01"})");
  const std::string eid = created["id"];
  auto turnoutRows = svc_->json("GET", "/v1/desktop/reports/rows?type=turnout&election_id=" + eid);
  EXPECT_EQ(turnoutRows["election_id"], eid);
  EXPECT_EQ(turnoutRows["total"], voters);
  auto book = svc_->call("GET", "/v1/desktop/reports/export.xlsx?type=turnout&election_id=" + eid);
  ASSERT_EQ(book.status, 200) << book.body;
  EXPECT_EQ(book.header("Content-Disposition"), "attachment; filename=\"tovana-turnout.xlsx\"");
  EXPECT_EQ(testing::inspectWorkbook(book.body)["sheets"][0], "Turnout");
}

}  // namespace
}  // namespace tovana::api
