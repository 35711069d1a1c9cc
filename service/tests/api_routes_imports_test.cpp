// Import and export routes against the real program: the upload's limits and refusals, the job
// answers, workbook answers as openpyxl reads them.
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
using testing::kRegisterVoters;
using testing::registerWorkbook;
using testing::RoutesService;
using testing::uploadForm;
using testing::waitForJob;

// The values of one column of the first sheet, below the header row.
std::vector<std::string> sheetColumn(const nlohmann::json& book, const std::string& letter) {
  // Expects inspectWorkbook's shape: "sheets" lists sheet names, and "sheet" maps each name to its
  // cells with "ref" and "value". A ref counts only when the letter is followed by a digit, so "T"
  // skips "TA5"; for ref == letter, operator[] at size yields '\0', which is not a digit. Row 1 is
  // the header. Non-string values are dumped as JSON text, so 34 becomes "34".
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

// One program for the suite, its register imported through the route.
class ImportRoutes : public testing::ImportedRegister {};

TEST_F(ImportRoutes, UploadRefusals) {
  const std::string book = registerWorkbook(2, "U-");
  // A form whose whole body is one byte over the request cap.
  const std::string shell = multipartBody({{"file", std::string("big.xlsx"), ""}});
  // The empty-file form is exactly the shell, and data adds its own length, so the total is shell
  // + (limit + 1 − shell) = kImportBodyLimit + 1.
  const std::string overCap = multipartBody({{"file", std::string("big.xlsx"), std::string(kImportBodyLimit + 1 - shell.size(), 'x')}});
  ASSERT_EQ(overCap.size(), kImportBodyLimit + 1);
  // 26'214'401 is 25 × 1,048,576 + 1. The check that follows keeps the whole form under the
  // request cap, so this case reaches the workbook-size refusal and not the body-cap refusal.
  const std::string overWorkbook = uploadForm("big.xlsx", std::string(26'214'401, 'x'));
  ASSERT_LT(overWorkbook.size(), kImportBodyLimit);

  struct Case {
    const char* name;
    std::string body;
    bool form;
    std::string message;
  };
  // Refusals of the whole body share one message, while refusals of single fields carry their own
  // lower-case messages. Each must answer 400 INVALID_IMPORT with exactly this text.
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
  // Counted first, so the final check shows that no refused upload created a job.
  const size_t jobsBefore = svc_->json("GET", "/v1/desktop/imports")["items"].size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Form cases carry the multipart header; the JSON case carries application/json, so the route
    // sees a body that is no form at all.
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
  // mode=nonsense would be refused if it were used, so the 202 shows that the form's mode won.
  auto a = svc_->call("POST", "/v1/desktop/imports?mode=nonsense&strategy=skip", body, formHeaders());
  ASSERT_EQ(a.status, 202) << a.body;
  auto job = nlohmann::ordered_json::parse(a.body);
  // The first answer comes before any work: status validating and every counter at zero.
  EXPECT_EQ(job["status"], "validating");
  EXPECT_EQ(job["filename"], "more \"list\".xlsx");
  EXPECT_EQ(job["mode"], "supplementary");
  EXPECT_EQ(job["strategy"], "skip");
  for (const char* counter : {"total_rows", "processed_rows", "inserted_rows", "updated_rows", "skipped_rows",
                              "failed_rows"}) {
    EXPECT_EQ(job[counter], 0) << counter;
  }
  // Members without a value are left out, not sent as null.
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

// Exports ignore page and page_size: zone=South with page_size=1 still yields all 60 South voters,
// and page 3 of North yields all 60 North voters.
TEST_F(ImportRoutes, WorkbookAnswers) {
  struct Case {
    std::string target;
    std::string filename;
    size_t rows;  // data rows of the first sheet, -1 to skip
  };
  const std::vector<Case> cases = {
      {"/v1/desktop/imports/template.xlsx", "tovana-voter-import-template.xlsx", 0},
      {"/v1/desktop/voters/export.xlsx?zone=South&page_size=1", "tovana-voters.xlsx", kRegisterVoters / 2},
      {"/v1/desktop/reports/export.xlsx?type=zone&zone=North&page=3&page_size=1", "tovana-report.xlsx", kRegisterVoters / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = svc_->call("GET", c.target);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), kXLSXContentType);
    EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"" + c.filename + "\"");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    auto book = testing::inspectWorkbook(a.body);
    // Column T is taken as the zone column of both the voter export and the zone report.
    auto zones = sheetColumn(book, "T");
    // The template has no data rows, so only its headers are checked.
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

// A job cut off by the end of its process is reported as interrupted once the workspace opens.
TEST(ImportJobsAcrossRestarts, UnfinishedJobIsMarkedInterrupted) {
  RoutesService svc;
  // The test relies on 30000 rows keeping the job unfinished when the program is killed right
  // after the 202.
  auto started = svc.call("POST", "/v1/desktop/imports", uploadForm("register.xlsx", registerWorkbook(30000)),
                          formHeaders());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = nlohmann::json::parse(started.body)["id"];
  svc.process().kill();
  ASSERT_TRUE(svc.process().waitExit());

  // A second program on the same directory, so it opens the same data. It is destroyed before svc,
  // whose temporary directory outlives it.
  testing::ServiceProcess again(testing::ServiceProcess::defaultEnv(svc.dir()));
  auto addr = again.waitReady();
  ASSERT_TRUE(addr) << again.stderrText();
  // The job is marked failed only once the workspace is unlocked, so the unlock comes before the
  // lookup.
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
