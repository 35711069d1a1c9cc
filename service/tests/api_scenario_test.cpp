// One office's whole day against the real program on 127.0.0.1: an older installation secured,
// voters entered, an election run at the desk with a correction, reports and the audit trail read,
// a register imported, every workbook downloaded, and the workspace backed up and restored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_routes_fixture.h"
#include "domain/exports.h"
#include "workbook_fixtures.h"

namespace tovana::api {
namespace {

using testing::formHeaders;
using testing::makeLegacy;
using testing::multipartBody;
using testing::RoutesService;
using testing::voterBody;

// Collects the distinct action names on the first audit page (up to 100 entries), so callers only
// check whether an action is present; repeated entries of one action collapse into one.
std::set<std::string> auditActions(RoutesService& svc) {
  std::set<std::string> out;
  auto page = svc.json("GET", "/v1/desktop/audit?page_size=100");
  for (const auto& e : page["items"]) out.insert(e["action"]);
  return out;
}

TEST(Scenario, WholeWorkspaceOverHTTP) {
  RoutesService svc("disabled", false, makeLegacy);

  // Securing the older installation opens the new encrypted workspace.
  auto migrated = svc.call("POST", "/v1/desktop/migrate",
                           nlohmann::json{{"email", testing::kAdminEmail}, {"password", testing::kAdminPassword}}.dump());
  // Every later call runs against the migrated workspace, so a failed migration stops the test
  // here; readyz must then report the vault as unlocked.
  ASSERT_EQ(migrated.status, 200) << migrated.body;
  ASSERT_EQ(svc.json("GET", "/readyz")["vault_state"], "unlocked");

  // The register by hand.
  const std::string ann = svc.createVoter(voterBody("R-1", "Ann", "Smith", "PA-1", "North", "1980-03-05"));
  const std::string ben = svc.createVoter(voterBody("R-2", "Ben", "Jones", "PA-1", "South", "1975-03-20"));
  const std::string cy = svc.createVoter(voterBody("R-3", "Cy", "Young", "", "North", "1990-07-01"));
  auto edited = voterBody("R-3", "Cyrus", "Young", "PA-2", "North", "1990-07-01");
  ASSERT_EQ(svc.call("PUT", "/v1/desktop/voters/" + cy, edited.dump()).status, 200);
  EXPECT_EQ(svc.json("GET", "/v1/desktop/voters/" + cy)["firstName"], "Cyrus");
  auto options = svc.json("GET", "/v1/desktop/voters/options");
  // Ann and Ben share PA-1, and Cy's blank area was edited to PA-2, so the expected list has
  // exactly two entries: no repeat and no empty area.
  EXPECT_EQ(options["polling_areas"], nlohmann::json({"PA-1", "PA-2"}));

  // The election desk.
  auto election = svc.call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-11-03"})");
  ASSERT_EQ(election.status, 201) << election.body;
  const std::string eid = nlohmann::json::parse(election.body)["id"];
  const std::string base = "/v1/desktop/elections/" + eid;
  ASSERT_EQ(svc.json("PUT", base + "/status", R"({"status":"active"})")["status"], "active");
  auto first = svc.json("POST", base + "/voters/" + ann + "/mark");
  EXPECT_EQ(first["voted"], 1);
  auto second = svc.json("POST", base + "/voters/" + ben + "/mark");
  EXPECT_EQ(second["voted"], 2);
  // Marking Ben a second time answers with the same counts as the first time, so a repeated mark
  // adds no vote.
  EXPECT_EQ(svc.json("POST", base + "/voters/" + ben + "/mark"), second);  // twice is once
  auto corrected = svc.json("DELETE", base + "/voters/" + ben + "/mark", R"({"reason":"wrong person marked"})");
  EXPECT_EQ(corrected["voted"], 1);
  auto turnout = svc.json("GET", base + "/turnout");
  // The correction's answer is the whole turnout object, equal to a fresh turnout read.
  EXPECT_EQ(turnout, corrected);
  EXPECT_EQ(turnout["total"], 3);
  // One of three voters has voted: 1/3 is 33.33…, expected here as 33.3, one decimal place.
  EXPECT_EQ(turnout["percent"], 33.3);
  auto marked = svc.json("GET", "/v1/desktop/voters?election_id=" + eid + "&vote_status=marked");
  ASSERT_EQ(marked["items"].size(), 1u);
  EXPECT_EQ(marked["items"][0]["id"], ann);
  EXPECT_EQ(marked["items"][0]["marked"], true);

  // The overview, reports and the trail.
  auto summary = svc.json("GET", "/v1/desktop/summary");
  EXPECT_EQ(summary["voters"], 3);
  EXPECT_EQ(summary["polling_areas"], 2);
  EXPECT_EQ(summary["active_election"]["id"], eid);
  auto zones = svc.json("GET", "/v1/desktop/reports/summary?type=zone");
  EXPECT_EQ(zones["total"], 3);
  // North holds Ann and Cyrus: 2 of 3 is 66.66…, expected as 66.7, and North must come first among
  // the groups.
  EXPECT_EQ(zones["groups"][0], (nlohmann::json{{"label", "North"}, {"count", 2}, {"percent", 66.7}}));
  auto birthdays = svc.json("GET", "/v1/desktop/reports/rows?type=birthday&birth_month=3");
  // Birth month 3 matches Ann (March 5) and Ben (March 20); Cyrus, born in July, is left out,
  // giving 2.
  EXPECT_EQ(birthdays["total"], 2);
  EXPECT_EQ(svc.json("GET", "/v1/desktop/reports/rows?type=turnout&election_id=" + eid), turnout);
  // Each action is checked against a fresh read of the trail and is named in the failure message.
  for (const char* action : {"voter.created", "voter.updated", "election.created", "election.status_changed",
                             "vote.marked", "vote.unmarked"}) {
    EXPECT_TRUE(auditActions(svc).count(action)) << action;
  }

  // A register of 40 more voters from a workbook, followed to its end.
  std::vector<domain::Voter> rows;
  // Forty rows set only a register number, a last name, PA-3 and zone East; the other fields keep
  // their defaults.
  for (int i = 0; i < 40; i++) {
    domain::Voter v;
    v.Regnum = "IMP-" + std::to_string(i);
    v.LastName = "Imported" + std::to_string(i);
    v.PA = "PA-3";
    v.Zone = "East";
    rows.push_back(v);
  }
  auto book = domain::VoterWorkbook(rows);
  ASSERT_TRUE(book.ok());
  // The form carries three parts: the mode, the strategy for existing rows, and the workbook as
  // register.xlsx. A 202 answer only starts a job, which is polled below.
  auto started = svc.call("POST", "/v1/desktop/imports",
                          multipartBody({{"mode", std::nullopt, "supplementary"},
                                         {"strategy", std::nullopt, "skip"},
                                         {"file", std::string("register.xlsx"), *book}}),
                          formHeaders());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string jobID = nlohmann::json::parse(started.body)["id"];
  nlohmann::json job;
  // Polls at most 500 times, 20 ms apart (about ten seconds), stopping at either final status; a
  // failed job then shows its full JSON in the assertion that follows.
  for (int i = 0; i < 500; i++) {
    job = svc.json("GET", "/v1/desktop/imports/" + jobID);
    if (job["status"] == "completed" || job["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["inserted_rows"], 40);
  EXPECT_EQ(svc.json("GET", "/v1/desktop/imports")["items"][0]["id"], jobID);
  // Three voters entered by hand plus 40 imported gives 43.
  EXPECT_EQ(svc.json("GET", "/v1/desktop/summary")["voters"], 43);
  EXPECT_TRUE(auditActions(svc).count("import.completed"));

  // Every workbook, as openpyxl reads it.
  struct Download {
    std::string target;
    std::string sheet;
    int rows;  // including the header row
  };
  // Row counts include the header: all 43 voters plus header is 44; zone East is the 40 imported
  // plus header, 41; PA-1 is Ann and Ben plus header, 3. An empty sheet name skips every check but
  // the sheet list, and a count of 0 skips the row check.
  const std::vector<Download> downloads = {
      {"/v1/desktop/imports/template.xlsx", "", 0},
      {"/v1/desktop/voters/export.xlsx", "Voters", 44},
      {"/v1/desktop/voters/export.xlsx?zone=East", "Voters", 41},
      {"/v1/desktop/reports/export.xlsx?type=polling_area&pa=PA-1", "Voters", 3},
      {"/v1/desktop/reports/export.xlsx?type=turnout&election_id=" + eid, "Turnout", 0},
  };
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.target);
    auto a = svc.call("GET", d.target);
    ASSERT_EQ(a.status, 200) << a.body;
    auto seen = testing::inspectWorkbook(a.body);
    ASSERT_TRUE(seen.contains("sheets"));
    if (d.sheet.empty()) continue;
    EXPECT_EQ(seen["sheets"][0], d.sheet);
    if (d.rows > 0) EXPECT_EQ(seen["sheet"][d.sheet]["max_row"], d.rows);
  }

  // Backup, inspection, a change, and the restore that undoes it.
  const std::string dest = svc.dir().file("saved/office");
  auto backup = svc.call("POST", "/v1/desktop/backups", nlohmann::json{{"destination", dest}}.dump());
  ASSERT_EQ(backup.status, 201) << backup.body;
  // The backup is written to the destination path with ".tovana-backup" appended.
  const std::string file = dest + ".tovana-backup";
  const std::string source = nlohmann::json{{"source", file}, {"password", testing::kAdminPassword}}.dump();
  auto inspected = svc.call("POST", "/v1/desktop/restores/inspect", source);
  EXPECT_EQ(inspected.status, 200);
  // Inspecting the file with the password answers with exactly the body returned when the backup
  // was made.
  EXPECT_EQ(inspected.body, backup.body);

  // A 44th voter added after the backup, so that the restore can be seen to remove it.
  svc.createVoter(voterBody("R-99", "Late", "Entry"));
  EXPECT_EQ(svc.json("GET", "/v1/desktop/summary")["voters"], 44);
  auto restored = svc.call("POST", "/v1/desktop/restores",
                           nlohmann::json{{"source", file}, {"password", testing::kAdminPassword}, {"confirmed", true}}
                               .dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(nlohmann::json::parse(restored.body)["vault_state"], "unlocked");
  // Back to 43: the late entry is gone.
  EXPECT_EQ(svc.json("GET", "/v1/desktop/summary")["voters"], 43);
  auto after = svc.json("GET", base + "/turnout");
  EXPECT_EQ(after["voted"], 1);
  // The election's single remaining mark came back with the register: 1 voted of 43.
  EXPECT_EQ(after["total"], 43);

  // Locked and signed in again, the restored workspace is the one that opens.
  ASSERT_EQ(svc.call("POST", "/v1/desktop/lock").status, 204);
  // After locking and unlocking, the workspace that opens must still be the restored one, with 43
  // voters and not 44.
  ASSERT_EQ(svc.unlock().status, 200);
  EXPECT_EQ(svc.json("GET", "/v1/desktop/summary")["voters"], 43);
  // Over the whole run, the admin password never appears in the program's standard error output.
  EXPECT_EQ(svc.process().stderrText().find(testing::kAdminPassword), std::string::npos);
}

}  // namespace
}  // namespace tovana::api
