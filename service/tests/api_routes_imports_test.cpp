// Import, export, report and audit routes against the real program: the upload's limits and
// refusals, the job answers, workbook answers as openpyxl reads them, report and audit failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/answers.h"
#include "api/routes_imports.h"
#include "api_routes_fixture.h"
#include "domain/exports.h"
#include "workbook_fixtures.h"

namespace tovana::api {
namespace {

using testing::errorBody;
using testing::FormPart;
using testing::formHeaders;
using testing::multipartBody;
using testing::RoutesService;

constexpr int kVoters = 120;

// Voters R-000.. in zones North (even) and South (odd), polling areas P1 and P2; or all in the
// zone and polling area "Elsewhere".
std::string registerWorkbook(int n, const std::string& prefix = "R-", bool elsewhere = false) {
  std::vector<domain::Voter> voters;
  for (int i = 0; i < n; i++) {
    domain::Voter v;
    char num[16];
    std::snprintf(num, sizeof num, "%03d", i);
    v.Regnum = prefix + num;
    v.FirstName = "First" + std::string(num);
    v.LastName = "Last" + std::string(num);
    v.PA = elsewhere ? "Elsewhere" : i % 3 == 0 ? "P1" : "P2";
    v.Zone = elsewhere ? "Elsewhere" : i % 2 == 0 ? "North" : "South";
    v.Age = 30 + i % 50;
    voters.push_back(v);
  }
  auto book = domain::VoterWorkbook(voters);
  EXPECT_TRUE(book.ok());
  return book.ok() ? *book : std::string();
}

std::string uploadForm(const std::string& filename, const std::string& bytes, const std::string& mode = "master",
                       const std::string& strategy = "overwrite") {
  return multipartBody({{"mode", std::nullopt, mode}, {"strategy", std::nullopt, strategy}, {"file", filename, bytes}});
}

// Polls the job until it leaves "validating" and "processing".
nlohmann::json waitForJob(RoutesService& svc, const std::string& id) {
  nlohmann::json job;
  for (int i = 0; i < 500; i++) {
    job = svc.json("GET", "/v1/desktop/imports/" + id);
    if (job["status"] != "validating" && job["status"] != "processing") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "import did not end: " << job.dump();
  return job;
}

// The values of one column of the first sheet, below the header row.
std::vector<std::string> sheetColumn(const nlohmann::json& book, const std::string& letter) {
  std::vector<std::string> out;
  const auto& sheet = book["sheet"][book["sheets"][0].get<std::string>()];
  for (const auto& c : sheet["cells"]) {
    std::string ref = c["ref"];
    if (ref.rfind(letter, 0) != 0 || !std::isdigit(static_cast<unsigned char>(ref[letter.size()]))) continue;
    if (ref == letter + "1") continue;
    out.push_back(c["value"].is_string() ? c["value"].get<std::string>() : c["value"].dump());
  }
  return out;
}

class ImportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new RoutesService();
    auto started = svc_->call("POST", "/v1/desktop/imports", uploadForm("register.xlsx", registerWorkbook(kVoters)),
                              formHeaders());
    ASSERT_EQ(started.status, 202) << started.body;
    auto job = waitForJob(*svc_, nlohmann::json::parse(started.body)["id"]);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["inserted_rows"], kVoters);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static RoutesService* svc_;
};
RoutesService* ImportRoutes::svc_ = nullptr;

TEST_F(ImportRoutes, UploadRefusals) {
  const std::string book = registerWorkbook(2, "U-");
  // A form whose whole body is one byte over the request cap.
  const std::string shell = multipartBody({{"file", std::string("big.xlsx"), ""}});
  const std::string overCap = multipartBody({{"file", std::string("big.xlsx"), std::string(kImportBodyLimit + 1 - shell.size(), 'x')}});
  ASSERT_EQ(overCap.size(), kImportBodyLimit + 1);
  const std::string overWorkbook = uploadForm("big.xlsx", std::string(26'214'401, 'x'));
  ASSERT_LT(overWorkbook.size(), kImportBodyLimit);

  struct Case {
    const char* name;
    std::string body;
    bool form;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"JSON body", R"({"file":"register.xlsx"})", false, "The workbook could not be read or exceeds 25 MB."},
      {"no file part", multipartBody({{"mode", std::nullopt, "master"}, {"strategy", std::nullopt, "skip"}}), true,
       "Select an XLSX workbook."},
      {"a part named file without a file name", multipartBody({{"file", std::nullopt, book}}), true,
       "Select an XLSX workbook."},
      {"broken form", "--" + std::string(testing::kFormBoundary) + "\r\nno headers end", true,
       "The workbook could not be read or exceeds 25 MB."},
      {"workbook one byte over 25 MiB", overWorkbook, true, "workbook exceeds the 25 MB limit"},
      {"body over 26 MiB", overCap, true, "The workbook could not be read or exceeds 25 MB."},
      {"not a workbook name", uploadForm("list.csv", book), true, "select an XLSX workbook"},
      {"empty workbook", uploadForm("list.xlsx", ""), true, "the selected workbook is empty"},
      {"mode", uploadForm("list.xlsx", book, "replace"), true, "import mode must be supplementary or master"},
      {"strategy", uploadForm("list.xlsx", book, "master", "merge"), true,
       "duplicate strategy must be skip or overwrite"},
  };
  const size_t jobsBefore = svc_->json("GET", "/v1/desktop/imports")["items"].size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = svc_->call("POST", "/v1/desktop/imports", c.body,
                        c.form ? formHeaders() : std::vector<std::pair<std::string, std::string>>{
                                                     {"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, errorBody("INVALID_IMPORT", c.message));
  }
  // None of them left a job behind.
  EXPECT_EQ(svc_->json("GET", "/v1/desktop/imports")["items"].size(), jobsBefore);
}

TEST_F(ImportRoutes, JobAnswersAndFormValuesBeforeQuery) {
  // The form's "mode" wins over the query's; "strategy" comes from the query when the form has none.
  const std::string body = multipartBody({{"mode", std::nullopt, "supplementary"},
                                          {"file", std::string("more \\\"list\\\".xlsx"), registerWorkbook(3, "Q-", true)}});
  auto a = svc_->call("POST", "/v1/desktop/imports?mode=nonsense&strategy=skip", body, formHeaders());
  ASSERT_EQ(a.status, 202) << a.body;
  auto job = nlohmann::ordered_json::parse(a.body);
  EXPECT_EQ(job["status"], "validating");
  EXPECT_EQ(job["filename"], "more \"list\".xlsx");
  EXPECT_EQ(job["mode"], "supplementary");
  EXPECT_EQ(job["strategy"], "skip");
  for (const char* counter : {"total_rows", "processed_rows", "inserted_rows", "updated_rows", "skipped_rows",
                              "failed_rows"}) {
    EXPECT_EQ(job[counter], 0) << counter;
  }
  for (const char* absent : {"completed_at", "error_code", "issues"}) EXPECT_FALSE(job.contains(absent)) << absent;

  auto done = waitForJob(*svc_, job["id"]);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["inserted_rows"], 3);
  auto list = svc_->json("GET", "/v1/desktop/imports");
  EXPECT_EQ(list["items"][0]["id"], job["id"].get<std::string>());  // newest first

  auto missing = svc_->call("GET", "/v1/desktop/imports/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("IMPORT_NOT_FOUND", "import was not found"));
}

TEST_F(ImportRoutes, WorkbookAnswers) {
  struct Case {
    std::string target;
    std::string filename;
    size_t rows;  // data rows of the first sheet, -1 to skip
  };
  const std::vector<Case> cases = {
      {"/v1/desktop/imports/template.xlsx", "tovana-voter-import-template.xlsx", 0},
      {"/v1/desktop/voters/export.xlsx?zone=South&page_size=1", "tovana-voters.xlsx", kVoters / 2},
      {"/v1/desktop/reports/export.xlsx?type=zone&zone=North&page=3&page_size=1", "tovana-report.xlsx", kVoters / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = svc_->call("GET", c.target);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), kXLSXContentType);
    EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"" + c.filename + "\"");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    auto book = testing::inspectWorkbook(a.body);
    auto zones = sheetColumn(book, "T");
    if (c.rows == 0) continue;
    EXPECT_EQ(zones.size(), c.rows);
    const std::string want = c.filename == "tovana-voters.xlsx" ? "South" : "North";
    for (const auto& z : zones) EXPECT_EQ(z, want);
  }
  // HEAD gets the same headers without the body.
  testing::HttpConnection conn(svc_->address());
  auto head = conn.request("HEAD", "/v1/desktop/imports/template.xlsx", {{"X-Tovana-Bootstrap", testing::kTestToken}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), kXLSXContentType);
}

TEST_F(ImportRoutes, ReportsAndTurnoutExport) {
  auto rows = svc_->json("GET", "/v1/desktop/reports/rows?type=polling_area&pa=P2&page=2&page_size=50");
  EXPECT_EQ(rows["page"], 2);
  EXPECT_EQ(rows["page_size"], 50);
  EXPECT_EQ(rows["total"], 80);  // two of every three voters are in P2
  EXPECT_EQ(rows["items"].size(), 30u);

  const int64_t voters = svc_->json("GET", "/v1/desktop/summary")["voters"];
  auto summary = svc_->json("GET", "/v1/desktop/reports/summary?type=zone");
  EXPECT_EQ(summary["total"], voters);

  struct Case {
    std::string target;
    std::string message;
  };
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

TEST_F(ImportRoutes, AuditListing) {
  auto page = svc_->json("GET", "/v1/desktop/audit?entity_type=import&action=import.completed&page=%2B1&page_size=1");
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["page_size"], 1);
  EXPECT_GE(page["total"], 1);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["action"], "import.completed");

  for (const std::string q : {"from=2026-13-01", "to=yesterday"}) {
    SCOPED_TRACE(q);
    auto a = svc_->call("GET", "/v1/desktop/audit?" + q);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\":\"local service error\"}\n");
  }
  // The cause goes only to the log.
  EXPECT_NE(svc_->process().stderrText().find("audit start date must use YYYY-MM-DD"), std::string::npos);
}


// A job cut off by the end of its process is reported as interrupted once the workspace opens.
TEST(ImportJobsAcrossRestarts, UnfinishedJobIsMarkedInterrupted) {
  RoutesService svc;
  auto started = svc.call("POST", "/v1/desktop/imports", uploadForm("register.xlsx", registerWorkbook(30000)),
                          formHeaders());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = nlohmann::json::parse(started.body)["id"];
  svc.process().kill();
  ASSERT_TRUE(svc.process().waitExit());

  testing::ServiceProcess again(testing::ServiceProcess::defaultEnv(svc.dir()));
  auto addr = again.waitReady();
  ASSERT_TRUE(addr) << again.stderrText();
  ASSERT_EQ(testing::httpAuthed(*addr, "POST", "/v1/desktop/unlock",
                                nlohmann::json{{"email", testing::kAdminEmail}, {"password", testing::kAdminPassword}}
                                    .dump())
                .status,
            200);
  auto job = nlohmann::json::parse(testing::httpAuthed(*addr, "GET", "/v1/desktop/imports/" + id).body);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error_code"], "IMPORT_INTERRUPTED");
}

}  // namespace
}  // namespace tovana::api
