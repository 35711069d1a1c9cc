/*
 * Tests the voter workbook import, from parsing single cells up to whole jobs run by a background
 * tracker. The first tests call the row helpers directly to cover header matching, date and age
 * parsing, and per-row failures. The job tests either start imports through StartImport or call
 * processImport on an import_jobs row they insert themselves. They wait on the ImportJobs tracker,
 * read the job back with GetImport, and check its counters, issues and audit entries against the
 * voters actually stored. Temporary SQLite triggers, a commit hook and the store's settable clock
 * are used to fail, count or cut short the write pass at chosen rows. The last tests cover
 * backups, locks, a full disk, list limits and the upload size limit.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/scope_exit.h"
#include "domain/exports.h"
#include "domain/import_jobs.h"
#include "domain/import_rows.h"
#include "domain/imports.h"
#include "domain_fixture.h"
#include "storage/backup.h"
#include "storage/vault.h"
#include "workbook_fixtures.h"
#include "xlsx/writer.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;
using tovana::testing::workbookFixture;

// ---- reading rows ----------------------------------------------------------------------------

TEST(ImportHeaders, NormaliseAndMatchVoterColumns) {
  // Each header becomes a lower-case key with outer spaces trimmed and inner spaces, underscores
  // and hyphens removed. Non-ASCII letters are lowered but keep their marks, so the last case
  // expects a changed key rather than a known column.
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {{"regnum", "regnum"},       {"Reg Num", "regnum"},     {"REG_NUM", "regnum"},
               {"reg-num", "regnum"},      {" Reg_Date ", "regdate"}, {"First Name", "firstname"},
               {"Date of birth", "dateofbirth"}, {"DOC_TYPE", "doctype"}, {"Ünïcode", "ünïcode"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeHeader(c.header), c.want) << c.header;

  // Of two headers naming the same column the right one wins; unknown headers are ignored.
  HeaderMap m = buildHeaderMap({"Reg Num", "First Name", "Last-Name", "Unknown", "regnum"});
  // Both column A ("Reg Num") and column E ("regnum") name the number, and the expected "B2" shows
  // that the later column wins. The "x" under "Unknown" is read by no field.
  ImportedRow r = importRow({"A1", "Ann", "Lee", "x", "B2"}, m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.input.Regnum, "B2");
  EXPECT_EQ(r.input.FirstName, "Ann");
  EXPECT_EQ(r.input.LastName, "Lee");
}

TEST(ImportDates, WrittenFormsAndSerials) {
  // Accepted forms are ISO dates with two-digit month and day, and month/day/year with one- or
  // two-digit parts and a two- or four-digit year. Day-first order, three-digit years and
  // impossible dates fail. Two-digit years up to 68 fall in the 2000s and 69 upward in the 1900s.
  // Plain numbers are day serials: 2 is 1900-01-01, 60.9 is 1900-02-28 and 61 is 1900-03-01, and
  // 2958465 is the last serial accepted. Blank text gives an empty date, not an error.
  struct Case {
    const char* text;
    const char* want;  // nullptr: "invalid date"
  } cases[] = {
      {"1985-04-23", "1985-04-23"}, {"4/23/1985", "1985-04-23"}, {"04/23/1985", "1985-04-23"},
      {"4/23/85", "1985-04-23"},    {"31160", "1985-04-23"},     {" 31160.75 ", "1985-04-23"},
      {"4/23/68", "2068-04-23"},    {"4/23/69", "1969-04-23"},   {"2/29/2024", "2024-02-29"},
      {"2", "1900-01-01"},          {"61", "1900-03-01"},        {"60.9", "1900-02-28"},
      {"31160.99999", "1985-04-23"},                             // 0.86 s short of midnight
      {"31160.999995", "1985-04-24"},                            // 0.43 s short: rounds up
      {"", ""},                     {"   ", ""},                 {"2958465", "9999-12-31"},
      {"1985-4-23", nullptr},       {"23/04/1985", nullptr},     {"-1", nullptr},
      {"2/29/2023", nullptr},       {"2/30/2020", nullptr},      {"13/01/2020", nullptr},
      {"4/23/123", nullptr},        {"2958466", nullptr},        {"1e300", nullptr},
      {"99999999999999999999999", nullptr},                      {"NaN", nullptr},
      {"inf", nullptr},             {"1985-04-23x", nullptr},    {"forty", nullptr},
  };
  // The failure message dereferences r, and that value only exists when the ASSERT_FALSE actually
  // fails, that is, when r is ok.
  for (const auto& c : cases) {
    auto r = normalizeImportDate(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().text(), "invalid date");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ImportRow, AgesAndFailuresCarryWhatTheyShould) {
  // The map covers five columns (regnum, lastName, age, regDate, birthDate). A row with fewer
  // cells leaves the missing columns empty.
  HeaderMap m = buildHeaderMap({"regnum", "lastName", "age", "regDate", "birthDate"});
  // An age cell that is not a whole decimal number, "45.0" included, reads as 0 instead of
  // failing. A leading plus sign and outer spaces are accepted.
  struct AgeCase {
    const char* text;
    int64_t want;
  } ages[] = {{"", 0}, {"abc", 0}, {"45.5", 0}, {"45.0", 0}, {"+45", 45}, {" 45 ", 45}, {"0", 0}};
  for (const auto& a : ages) {
    ImportedRow r = importRow({"R1", "Lee", a.text}, m);
    ASSERT_TRUE(r.ok()) << a.text;
    EXPECT_EQ(r.input.Age, a.want) << a.text;
  }
  // Cells are trimmed of white space at both ends, Unicode spaces included; inner spaces stay.
  ImportedRow spaced = importRow({"\xc2\xa0R 1\t", "\xe3\x80\x80Lee Ann\xe2\x80\xa8", "", "2020-01-02 "}, m);
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced.input.Regnum, "R 1");
  EXPECT_EQ(spaced.input.LastName, "Lee Ann");
  EXPECT_EQ(spaced.input.RegDate, "2020-01-02");
  // parseImportAge saturates rather than wrapping: twenty digits exceed the int64 range and clamp
  // to its limits. The range check then refuses such a value, as the fourth failure case shows.
  EXPECT_EQ(parseImportAge("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(parseImportAge("-99999999999999999999"), INT64_MIN);

  // A date failure keeps the trimmed number on the row, while an age or name failure leaves it
  // empty, so the issue's regnum depends on which check failed. The first case has both dates bad
  // and reports regDate, which shows regDate is checked before birthDate.
  struct FailCase {
    std::vector<std::string_view> cells;
    const char* message;
    const char* regnum;
  } fails[] = {
      {{" R1 ", "Lee", "", "23/04/1985", "bad"}, "regDate is not a valid date", "R1"},
      {{"R1", "Lee", "", "", "bad"}, "birthDate is not a valid date", "R1"},
      {{"R1", "Lee", "131"}, "age must be between 0 and 130", ""},
      {{"R1", "Lee", "99999999999999999999"}, "age must be between 0 and 130", ""},
      {{"R1"}, "first name or last name is required", ""},
  };
  for (const auto& f : fails) {
    ImportedRow r = importRow(f.cells, m);
    ASSERT_FALSE(r.ok()) << f.message;
    EXPECT_EQ(r.error->text(), f.message);
    EXPECT_EQ(r.input.Regnum, f.regnum);
  }

  // "regnum" in column C and a row of two cells: the number reads as empty.
  ImportedRow shortRow = importRow({"Lee", "Ann"}, buildHeaderMap({"lastName", "firstName", "regnum"}));
  ASSERT_FALSE(shortRow.ok());
  EXPECT_EQ(shortRow.error->text(), "registration number is required");

  // Both the two-digit year "4/23/85" and the serial 31160 give 1985-04-23. Outer spaces around
  // "40" are not needed for the age to read.
  ImportedRow good = importRow({"r 1", "Lee", "40", "4/23/85", "31160"}, m);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.input.RegDate, "1985-04-23");
  EXPECT_EQ(good.input.BirthDate, "1985-04-23");
  EXPECT_EQ(good.input.Age, 40);
}

// ---- the job -----------------------------------------------------------------------------------

// A one-sheet workbook of text rows, written by our own writer.
std::string workbookOf(const std::vector<std::vector<std::string>>& rows, const std::string& sheet = "Voters") {
  xlsx::WorkbookWriter w;
  w.sheet(0).setName(sheet);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      // The writer's cells are 1-based, so rows[0] becomes sheet row 1. An empty text is not
      // written at all, which leaves the cell absent rather than holding an empty string.
      if (!rows[r][c].empty()) w.sheet(0).setText(static_cast<uint32_t>(r + 1), static_cast<uint32_t>(c + 1), rows[r][c]);
    }
  }
  // If the save fails, the test is marked failed and an empty string is returned, which
  // StartImport refuses as an empty workbook.
  auto bytes = w.save();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Adds an ImportJobs tracker and helpers that run an import to its end and read back what it
// stored. As a member of the derived class, jobs is destroyed before the base fixture's store.
class ImportTest : public DomainTest {
 protected:
  // StartImport must return while the job is still "validating", because the work runs on the
  // tracker's thread. The helper then waits for the tracker to go idle and returns the stored job.
  // Any failure yields an empty ImportJob, so the caller's checks fail instead of crashing.
  ImportJob runImport(const std::string& bytes, const std::string& strategy = "skip",
                      const std::string& mode = "supplementary", const std::string& name = "list.xlsx") {
    auto job = StartImport(ctx, jobs, store, name, mode, strategy, bytes);
    EXPECT_TRUE(job.ok()) << job.error().text();
    if (!job.ok()) return {};
    EXPECT_EQ(job->Status, "validating");
    jobs.waitIdle();
    auto got = GetImport(ctx, *store, job->ID);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : ImportJob{};
  }

  // Reads the summary of the job's import.completed entry from the xlsx_import source. An empty
  // result means there is no such entry, which is what jobs that failed outright must give.
  std::string auditSummary(const std::string& jobID) {
    std::string out;
    auto r = store->withConn(ctx, [&](storage::Conn& c) -> Status {
      TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT summary FROM audit_entries WHERE entity_id=? AND "
                                                "action='import.completed' AND source='xlsx_import'"));
      st.bind(1, jobID);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) out = st.text(0);
      return {};
    });
    EXPECT_TRUE(r.ok());
    return out;
  }

  // Finds the id by the exact stored regnum text, then reads the voter through GetVoter in the
  // local profile. If no row matches, the id stays empty, GetVoter fails and the EXPECT names the
  // missing number.
  Voter voterByRegnum(const std::string& regnum) {
    std::string id;
    (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
      TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT id FROM voters WHERE regnum=?"));
      st.bind(1, regnum);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) id = st.text(0);
      return {};
    });
    auto v = GetVoter(ctx, *store, lc, id);
    EXPECT_TRUE(v.ok()) << "no voter " << regnum;
    return v.ok() ? *v : Voter{};
  }

  ImportJobs jobs;
};

// A flat, comparable copy of an import issue, so that whole issue lists can be checked with a
// single EXPECT_EQ.
struct IssueRow {
  int64_t row;
  std::string regnum, field, severity, message;
  bool operator==(const IssueRow&) const = default;
};

std::vector<IssueRow> issuesOf(const ImportJob& j) {
  std::vector<IssueRow> out;
  for (const auto& i : j.Issues) out.push_back({i.RowNumber, i.Regnum, i.Field, i.Severity, i.Message});
  return out;
}

// gtest finds this overload by argument lookup in the same namespace and uses it to print
// mismatching IssueRow values, with the fields separated by bars.
void PrintTo(const IssueRow& r, std::ostream* os) {
  *os << r.row << "|" << r.regnum << "|" << r.field << "|" << r.severity << "|" << r.message;
}

// These are the validation errors voters.xlsx produces under either strategy, given by sheet row
// with the header as row 1. The duplicate on row 9 points back to row 5, the first row with that
// number.
const std::vector<IssueRow> kValidationIssues = {
    {6, "AB102", "row", "error", "regDate is not a valid date"},
    {7, "", "row", "error", "age must be between 0 and 130"},
    {8, "", "row", "error", "first name or last name is required"},
    {9, "AB12", "regnum", "error", "Duplicate registration number in this workbook; first seen on row 5."},
    {10, "AB105", "row", "error", "birthDate is not a valid date"},
};

// With AB100 already present, the eight counted rows split into 2 inserted, 1 skipped and 5
// failed. Issues are listed by row, so the skip warning on row 2 comes first.
TEST_F(ImportTest, SkipStrategyCountsIssuesAndAudit) {
  createVoter(voterInput("AB100", "Existing"));
  ImportJob j = runImport(workbookFixture("voters.xlsx"), "skip");
  EXPECT_EQ(j.Status, "completed_with_errors");
  EXPECT_EQ(j.ErrorCode, "");
  ASSERT_TRUE(j.CompletedAt.has_value());
  EXPECT_EQ(j.Filename, "list.xlsx");
  EXPECT_EQ(j.TotalRows, 8);  // the blank row 4 is not counted
  EXPECT_EQ(j.ProcessedRows, 8);
  EXPECT_EQ(j.InsertedRows, 2);
  EXPECT_EQ(j.UpdatedRows, 0);
  EXPECT_EQ(j.SkippedRows, 1);
  EXPECT_EQ(j.FailedRows, 5);
  std::vector<IssueRow> want = {{2, "AB100", "regnum", "warning", "Existing voter kept because Skip existing was selected."}};
  want.insert(want.end(), kValidationIssues.begin(), kValidationIssues.end());
  EXPECT_EQ(issuesOf(j), want);
  EXPECT_EQ(auditSummary(j.ID), "supplementary import completed: 2 inserted, 0 updated, 1 skipped, 5 failed");
  EXPECT_EQ(voterByRegnum("AB100").LastName, "Existing");

  // The lookup is by exact stored text, so this voter was stored with its number in the form "ab
  // 12".
  Voter ab12 = voterByRegnum("ab 12");
  EXPECT_EQ(ab12.FirstName, "Cy");
  Voter ab101 = voterByRegnum("AB101");
  EXPECT_EQ(ab101.RegDate, "2021-01-02");
  // Only the two inserted voters get voter.created entries; the kept row adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.created' AND source='xlsx_import'"), 2);

  // Rows kept by "skip" are not failures: with nothing failed the job completes.
  ImportJob again = runImport(workbookOf({{"regnum", "lastName"}, {"AB100", "Lee"}}), "skip", "master");
  EXPECT_EQ(again.Status, "completed");
  EXPECT_EQ(again.SkippedRows, 1);
  EXPECT_EQ(auditSummary(again.ID), "master import completed: 0 inserted, 0 updated, 1 skipped, 0 failed");
}

// With AB100 and AB101 present, the same eight rows give 1 inserted, 2 updated and 5 failed.
// Overwrite replaces only the fields whose columns the header names.
TEST_F(ImportTest, OverwriteKeepsColumnsTheHeaderDoesNotName) {
  VoterInput old = voterInput("AB100", "Lee");
  old.FirstName = "Old";
  old.Street = "Main St";
  old.Telephone = "999";
  old.Zone = "North";
  createVoter(old);
  VoterInput other = voterInput("AB101", "Bob");
  other.Telephone = "555";
  createVoter(other);

  ImportJob j = runImport(workbookFixture("voters.xlsx"), "overwrite");
  EXPECT_EQ(j.Status, "completed_with_errors");
  EXPECT_EQ(j.InsertedRows, 1);
  EXPECT_EQ(j.UpdatedRows, 2);
  EXPECT_EQ(j.SkippedRows, 0);
  EXPECT_EQ(j.FailedRows, 5);
  EXPECT_EQ(issuesOf(j), kValidationIssues);

  Voter a = voterByRegnum("AB100");
  EXPECT_EQ(a.FirstName, "Ann");
  EXPECT_EQ(a.Telephone, "123456789012");  // 12 digits, not a rounded number
  EXPECT_EQ(a.BirthDate, "1985-04-23");
  EXPECT_EQ(a.Age, 40);
  EXPECT_EQ(a.Street, "Main St");  // no street column in the workbook
  EXPECT_EQ(a.Zone, "North");
  Voter b = voterByRegnum("AB101");
  EXPECT_EQ(b.Telephone, "");      // the column is there and the cell is empty
  EXPECT_EQ(b.LastName, "");
  EXPECT_EQ(b.FirstName, "Bob");

  // The change list describes the merged record.
  std::string changed;
  (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
    TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT changed_fields_json FROM audit_entries WHERE "
                                              "action='voter.updated' AND entity_id=?"));
    st.bind(1, a.ID);
    TOVANA_ASSIGN(bool row, st.step());
    if (row) changed = st.text(0);
    return {};
  });
  // Only fields whose values differ after the merge are listed, sorted by name. lastName stayed
  // "Lee", and street and zone had no column, so none of them appear.
  EXPECT_EQ(nlohmann::json::parse(changed), nlohmann::json({"age", "birthDate", "firstName", "regDate", "tel"}));
  EXPECT_EQ(auditSummary(j.ID), "supplementary import completed: 1 inserted, 2 updated, 0 skipped, 5 failed");

  // The same rows again change nothing and still count as updated.
  ImportJob same = runImport(workbookOf({{"regnum", "lastName", "firstName"}, {"AB100", "Lee", "Ann"}}), "overwrite");
  EXPECT_EQ(same.Status, "completed");
  EXPECT_EQ(same.UpdatedRows, 1);
  // There is still one voter.updated entry for AB100: an overwrite that changes nothing is counted
  // as updated but not audited again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated' AND entity_id=?", a.ID), 1);
}

// Each workbook fails the whole job before any row is written: status failed, its error code, a
// completion time, zero total rows, no completion audit entry and no voters. Only the
// missing-column case records an issue, and it is on the header row.
TEST_F(ImportTest, WorkbookProblemsFailTheJobWithTheirCode) {
  // The workbook VoterTemplate produces is imported unchanged and must read as EMPTY_WORKBOOK.
  auto templ = VoterTemplate();
  ASSERT_TRUE(templ.ok());
  struct Case {
    std::string name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"not a package", "this is not a workbook", "INVALID_WORKBOOK"},
      {"header only", workbookFixture("header_only.xlsx"), "EMPTY_WORKBOOK"},
      {"one row", workbookOf({{"regnum", "lastName"}}), "EMPTY_WORKBOOK"},
      {"title row", workbookFixture("title_row.xlsx"), "MISSING_COLUMNS"},
      {"unchanged template", *templ, "EMPTY_WORKBOOK"},
      {"billion laughs", workbookFixture("laughs.xlsx"), "INVALID_WORKBOOK"},
  };
  for (const auto& c : cases) {
    ImportJob j = runImport(c.bytes);
    EXPECT_EQ(j.Status, "failed") << c.name;
    EXPECT_EQ(j.ErrorCode, c.code) << c.name;
    EXPECT_TRUE(j.CompletedAt.has_value()) << c.name;
    EXPECT_EQ(j.TotalRows, 0) << c.name;
    if (std::string(c.code) == "MISSING_COLUMNS") {
      EXPECT_EQ(issuesOf(j), (std::vector<IssueRow>{{1, "", "regnum", "error", "The regnum column is required."}}));
    } else {
      EXPECT_TRUE(j.Issues.empty()) << c.name;
    }
    EXPECT_EQ(auditSummary(j.ID), "") << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters"), 0);
}

TEST_F(ImportTest, SheetChoiceSkipsInstructions) {
  // "Instructions" comes first in voters.xlsx; here the only sheet is so named and is read.
  ImportJob j = runImport(workbookFixture("only_instructions.xlsx"));
  EXPECT_EQ(j.Status, "completed");
  EXPECT_EQ(j.InsertedRows, 1);
  // A sheet named "instructions" in lower case is also read when it is the only sheet.
  ImportJob k = runImport(workbookOf({{"regnum", "lastName"}, {"Q1", "Inst"}}, "instructions"));
  EXPECT_EQ(k.Status, "completed");
}

TEST_F(ImportTest, StartChecksInOrderAndWritesNothingWhenRefused) {
  // The expected messages show the order of the checks. Mode comes first, then strategy, and both
  // are case-sensitive. Next comes the file name, whose last part after a slash or backslash must
  // end in .xlsx in any case. Last, the bytes must not be empty. The second case breaks both the
  // strategy and the name, and reports the strategy.
  struct Case {
    const char* name;
    const char* mode;
    const char* strategy;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"list.xlsx", "Master", "skip", "x", "import mode must be supplementary or master"},
      {"list.xls", "master", "Skip", "x", "duplicate strategy must be skip or overwrite"},
      {"list.xls", "master", "skip", "x", "select an XLSX workbook"},
      {"list", "master", "skip", "x", "select an XLSX workbook"},
      {"C:\\data.xlsx\\list", "master", "skip", "x", "select an XLSX workbook"},
      {"dir.xlsx/list", "master", "skip", "x", "select an XLSX workbook"},
      {"list.XLSX", "master", "skip", "", "the selected workbook is empty"},
  };
  for (const auto& c : cases) {
    auto r = StartImport(ctx, jobs, store, c.name, c.mode, c.strategy, c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // A refused start leaves no import_jobs row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_jobs"), 0);

  // A one-byte workbook passes the start checks, which do not parse it. The stored file name is
  // the part after the last backslash.
  auto ok = StartImport(ctx, jobs, store, "C:\\Users\\clerk\\list.XLSX", "master", "skip", "x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Filename, "list.XLSX");
  // The keys must come in this order, and completed_at, error_code and issues are left out while
  // unset or empty. The expected text is parsed and dumped again, so spacing cannot differ.
  auto json = toJSON(*ok);
  EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(fmt::format(
                             R"({{"id":"{}","filename":"list.XLSX","mode":"master","strategy":"skip",)"
                             R"("status":"validating","total_rows":0,"processed_rows":0,"inserted_rows":0,)"
                             R"("updated_rows":0,"skipped_rows":0,"failed_rows":0,"started_at":"{}"}})",
                             ok->ID, formatTimestamp(ok->StartedAt)))
                             .dump());
  // The job goes on in the background with the bytes "x". Waiting lets it end before the fixture
  // tears the store down.
  jobs.waitIdle();
}

// Counts the commits of the connection it is set on; commit_number() gives the count.
std::atomic<int64_t> commitsSeen{0};
// Commit hook that counts each commit on the connection. Returning 0 lets SQLite go ahead with the
// commit, whereas a nonzero value would turn it into a rollback.
int countCommit(void*) {
  ++commitsSeen;
  return 0;
}
// SQL function commit_number(): the count of commits so far. Saves inside one transaction all see
// the same value, and saves in a later transaction see a larger one.
void commitNumber(sqlite3_context* fn, int, sqlite3_value**) { sqlite3_result_int64(fn, commitsSeen.load()); }

TEST_F(ImportTest, CountersAreSavedEveryTwentyFiveRowsAndAtTheEnd) {
  // The store's connection is the only one, so a temporary trigger on it sees every save, and
  // its commit hook tells the transaction each save was made in: a batch ends where its time
  // runs out, which a slow machine reaches after fewer rows.
  ASSERT_TRUE(store
                  ->withConn(ctx,
                             [&](storage::Conn& c) -> Status {
                               // The function is registered on the store's raw connection so that
                               // the temporary trigger below can call it. A registration failure
                               // ends the test through the outer ASSERT.
                               if (sqlite3_create_function(c.raw(), "commit_number", 0, SQLITE_UTF8, nullptr,
                                                           commitNumber, nullptr, nullptr) != SQLITE_OK) {
                                 return Error("commit_number not registered");
                               }
                               sqlite3_commit_hook(c.raw(), countCommit, nullptr);
                               return {};
                             })
                  .ok());
  // Removes the hook when the test ends, whether it passes or fails, so the connection stops
  // calling countCommit.
  ScopeExit unhook([&] {
    (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
      sqlite3_commit_hook(c.raw(), nullptr, nullptr);
      return {};
    });
  });
  // TEMP objects exist only on this connection and leave the workspace schema as it was.
  exec("CREATE TEMP TABLE saves(processed INTEGER, tx INTEGER)");
  exec("CREATE TEMP TRIGGER record_saves AFTER UPDATE OF processed_rows ON import_jobs "
       "BEGIN INSERT INTO saves VALUES (NEW.processed_rows, commit_number()); END");
  std::vector<std::vector<std::string>> rows = {{"regnum", "lastName"}};
  // There are 60 data rows, and the first three have no last name. Validation refuses those three,
  // so the write pass starts at processed 3, and 57 rows are inserted.
  for (int i = 0; i < 60; ++i) rows.push_back({fmt::format("N{}", i), i < 3 ? "" : "Name"});
  ImportJob j = runImport(workbookOf(rows));
  EXPECT_EQ(j.Status, "completed_with_errors");
  EXPECT_EQ(j.FailedRows, 3);
  EXPECT_EQ(j.InsertedRows, 57);
  struct Save {
    int64_t processed, tx;
  };
  std::vector<Save> saves;
  (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
    TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT processed, tx FROM saves ORDER BY rowid"));
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      saves.push_back({st.int64(0), st.int64(1)});
    }
    return {};
  });
  // Start of the write pass (3 refused), every 25th row, the last row, and the final update;
  // besides those, only the end of a batch, the last save before its commit.
  std::vector<int64_t> steps;
  for (size_t i = 0; i < saves.size(); ++i) {
    const int64_t n = saves[i].processed;
    // A save ends its batch when the next save carries another commit number, or when no save
    // follows it.
    const bool batchEnd = i + 1 == saves.size() || saves[i + 1].tx != saves[i].tx;
    // The fixed save points are 3 (the refused rows counted at the start), the multiples of 25,
    // and 60, which appears twice: once for the last row and once for the final update.
    if (n == 3 || n % 25 == 0 || n == 60) {
      steps.push_back(n);
    } else {
      EXPECT_TRUE(batchEnd) << "a save of " << n << " rows in the middle of a batch";
    }
    // processed_rows never goes back from one save to the next.
    if (i > 0) EXPECT_GE(n, saves[i - 1].processed);
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{3, 25, 50, 60, 60}));
}

TEST_F(ImportTest, LostBatchIsRedoneThenCountedAsFailed) {
  // The engine rolls the whole transaction back when this row is inserted (a full disk instead
  // ends the job: see the full-disk test).
  exec("CREATE TEMP TRIGGER lose_batch BEFORE INSERT ON voters WHEN NEW.regnum = 'BOOM' "
       "BEGIN SELECT RAISE(ROLLBACK, 'the write transaction was lost'); END");
  // BOOM is the third data row, so the rollback loses the whole batch. Each of the three rows then
  // fails with the trigger's message, and A3 and A4 are written afterwards: 2 + 3 = 5 processed.
  std::vector<std::vector<std::string>> rows = {
      {"regnum", "lastName"}, {"A1", "x"}, {"A2", "x"}, {"BOOM", "x"}, {"A3", "x"}, {"A4", "x"}};
  ImportJob j = runImport(workbookOf(rows));
  EXPECT_EQ(j.Status, "completed_with_errors");
  // The lost batch had attempted A1, A2 and BOOM: none of them is stored, so all three failed.
  EXPECT_EQ(j.InsertedRows, 2);
  EXPECT_EQ(j.FailedRows, 3);
  EXPECT_EQ(j.ProcessedRows, 5);
  // Counters, stored voters and their audit entries must agree, so nothing from the lost batch
  // survives.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters"), j.InsertedRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.created'"), j.InsertedRows);
  ASSERT_EQ(j.Issues.size(), 3u);
  for (const auto& i : j.Issues) EXPECT_NE(i.Message.find("the write transaction was lost"), std::string::npos);
  EXPECT_EQ(auditSummary(j.ID), "supplementary import completed: 2 inserted, 0 updated, 0 skipped, 3 failed");
}

TEST_F(ImportTest, RowFailureInTheWritePassKeepsTheOthers) {
  // Another writer took the number between validation and the write: the unique number refuses it.
  // The rows before it in its batch (a new voter, a kept one) count and are written once.
  createVoter(voterInput("B0"));
  // RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open, unlike ROLLBACK
  // above. B1 therefore stays and B3 is still written after B2.
  exec("CREATE TEMP TRIGGER take_number BEFORE INSERT ON voters WHEN NEW.regnum = 'B2' "
       "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: voters.profile_id, voters.regnum_normalized'); END");
  ImportJob j = runImport(workbookOf({{"regnum", "lastName"}, {"B1", "x"}, {"B0", "x"}, {"B2", "x"}, {"B3", "x"}}));
  EXPECT_EQ(j.InsertedRows, 2);
  EXPECT_EQ(j.SkippedRows, 1);
  EXPECT_EQ(j.FailedRows, 1);
  EXPECT_EQ(j.ProcessedRows, 4);
  // The engine's unique-constraint text must be reported as the duplicate-number message on the
  // row field.
  EXPECT_EQ(issuesOf(j),
            (std::vector<IssueRow>{{3, "B0", "regnum", "warning", "Existing voter kept because Skip existing was selected."},
                                   {4, "B2", "row", "error", "a voter with this registration number already exists"}}));
  // The three voters are B0, B1 and B3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.created' AND source='xlsx_import'"), 2);
}

// The row stands in for the one StartImport would write, so processImport can be called directly
// with a context of zero timeout, which has already expired before any work.
TEST_F(ImportTest, ExpiredDeadlineEndsTheJobFailed) {
  exec("INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at) "
       "VALUES ('job-1', 'profile-local', 'admin-1', 'a.xlsx', 'master', 'skip', 'validating', 'x')");
  auto bytes = SecureBytes::fromString(workbookOf({{"regnum", "lastName"}, {"C1", "x"}}));
  processImport(Context::background().withTimeout(std::chrono::seconds(0)), storage::WorkspaceTicket::fixed(store),
                {"job-1", "profile-local", "admin-1", "master", "skip"}, bytes);
  // The workbook bytes are cleared even though the job ends at once.
  EXPECT_TRUE(bytes.empty());
  auto j = GetImport(ctx, *store, "job-1");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Status, "failed");
  EXPECT_EQ(j->ErrorCode, kImportInterrupted);
  EXPECT_TRUE(j->CompletedAt.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters"), 0);
}

// Counters are committed with the rows they count: whatever cuts a job short in its write pass (a
// cancellation, an allocation failure), "inserted_rows" equals the voters written, and the failure
// of the job never leaves its transaction open on the shared connection.
TEST_F(ImportTest, CountersEqualTheVotersWrittenWhenTheJobIsCutShort) {
  // The loop runs twice. Cancelling the job's context must give the interrupted code, and a
  // bad_alloc thrown from the clock must give the internal-error code.
  struct Case {
    const char* prefix;
    bool throws;
    const char* code;
  };
  for (const Case& c : {Case{"A", false, kImportInterrupted}, Case{"B", true, kImportInternalError}}) {
    SCOPED_TRACE(c.code);
    std::vector<std::vector<std::string>> rows = {{"regnum", "lastName"}};
    // Three refused rows shift "processed" off the steps of 25.
    for (int i = 0; i < 2600; ++i) rows.push_back({fmt::format("{}{}", c.prefix, i), i < 3 ? "" : "Name"});
    const std::string jobID = fmt::format("job-{}", c.prefix);
    exec("INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at) "
         "VALUES (?, 'profile-local', 'admin-1', 'a.xlsx', 'master', 'skip', 'validating', 'x')",
         jobID);
    // The job gets a cancellable context of its own, so cancelling it affects nothing else.
    Context jobCtx = Context::background().withCancel();
    // The write pass reads the clock once a row; past the first batch the job is cut short there.
    std::atomic<int> readings{0};
    store->setClock([&] {
      if (++readings == 2100) {
        if (c.throws) throw std::bad_alloc();
        jobCtx.cancel();
      }
      return clock();
    });
    auto bytes = SecureBytes::fromString(workbookOf(rows));
    processImport(jobCtx, storage::WorkspaceTicket::fixed(store), {jobID, "profile-local", "admin-1", "master", "skip"},
                  bytes);
    // Puts back the fixture's clock. The clock above captures this iteration's counter, context
    // and case by reference, and it must not be called after those are gone.
    store->setClock([this] { return clock(); });
    auto j = GetImport(ctx, *store, jobID);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->Status, "failed");
    EXPECT_EQ(j->ErrorCode, c.code);
    // Counts only this case's prefix, so the A voters stay out of the B case's count.
    const int64_t written = count(fmt::format("SELECT COUNT(*) FROM voters WHERE regnum LIKE '{}%'", c.prefix));
    EXPECT_GT(written, 0);
    // 2597 is the number of valid rows (2600 minus the 3 refused), so the job must have stopped
    // partway.
    EXPECT_LT(written, 2597);
    EXPECT_EQ(j->InsertedRows, written);
    // The three refused rows count as processed but not as inserted.
    EXPECT_EQ(j->ProcessedRows, written + 3);
    EXPECT_EQ(j->FailedRows, 3);
    // The connection is free and outside any transaction.
    createVoter(voterInput(fmt::format("after-{}", c.prefix)));
  }
}

// The set-up of a division workspace, for the tests that run imports in a whole vault.
storage::SetupRequest divisionSetup() {
  storage::SetupRequest setup;
  setup.idempotencyKey = "key-1";
  setup.organization = "County Board";
  setup.workspaceName = "North Division";
  setup.scopeType = "division";
  setup.scopeName = "North";
  setup.adminName = "Ada Admin";
  setup.adminEmail = "ada@example.org";
  setup.adminPassword = "correct horse battery";
  setup.telemetry = "disabled";
  return setup;
}

// A backup taken while an import writes pauses the job, which goes on with the reopened store; a
// lock still ends it (and its counters equal what it wrote).
TEST(ImportAcrossBackups, BackupPausesTheJobAndLockEndsIt) {
  tovana::testing::TempDir dir;
  auto opened = storage::OpenVault(dir.file("data"));
  ASSERT_TRUE(opened.ok());
  storage::VaultPtr vault = *opened;
  // The vault's clock counts readings and sets "writing" at the 200th. The main thread waits for
  // that flag before backing up or locking.
  std::atomic<int> readings{0};
  std::atomic<bool> writing{false};
  vault->setClock([&] {
    if (++readings == 200) writing = true;
    return systemNow();
  });
  const storage::SetupRequest setup = divisionSetup();
  ASSERT_TRUE(vault->Setup(Context::background(), setup).ok());
  vault->addStoreInstalledHook(interruptedImportsHook());
  ImportJobs jobs;
  const Context ctx = Context::background();

  // The backup run comes first, then the lock run, on the same vault. Each run has its own regnum
  // prefix so their counts stay apart.
  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "lock" : "backup");
    const std::string prefix = lock ? "L" : "B";
    std::vector<std::vector<std::string>> rows = {{"regnum", "lastName"}};
    for (int i = 0; i < 12000; ++i) rows.push_back({fmt::format("{}{}", prefix, i), "Name"});
    auto ticket = vault->workspaceTicket();
    ASSERT_TRUE(ticket.ok());
    // Both the counter and the flag start afresh just before this run's job starts.
    readings = 0;
    writing = false;
    auto job = StartImport(ctx, jobs, *ticket, "list.xlsx", "master", "skip", SecureBytes::fromString(workbookOf(rows)));
    ASSERT_TRUE(job.ok()) << job.error().text();
    while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock) {
      ASSERT_TRUE(vault->Lock().ok());
    } else {
      ASSERT_TRUE(storage::CreateBackup(*vault, ctx, dir.file("one.tovana-backup")).ok());
      // "processing" on the store in place after the backup proves the backup was taken while the
      // job was still writing.
      auto during = GetImport(ctx, **vault->RequireStore(), job->ID);
      ASSERT_TRUE(during.ok());
      ASSERT_EQ(during->Status, "processing") << "the backup must have been taken while the job wrote";
    }
    jobs.waitIdle();
    // After a lock, the store can only be read again once it is unlocked with the set-up
    // credentials.
    if (lock) ASSERT_TRUE(vault->Unlock(ctx, setup.adminEmail, setup.adminPassword).ok());
    auto store = vault->RequireStore();
    ASSERT_TRUE(store.ok());
    auto j = GetImport(ctx, **store, job->ID);
    ASSERT_TRUE(j.ok());
    auto written = (*store)->withConn(ctx, [&](storage::Conn& c) {
      return c.queryInt("SELECT COUNT(*) FROM voters WHERE regnum LIKE ?", prefix + "%");
    });
    ASSERT_TRUE(written.ok());
    // In both runs the job's counter must equal the voters carrying this run's prefix.
    EXPECT_EQ(j->InsertedRows, *written);
    if (lock) {
      EXPECT_EQ(j->Status, "failed");
      EXPECT_EQ(j->ErrorCode, kImportInterrupted);
      EXPECT_LT(*written, 12000);
    } else {
      EXPECT_EQ(j->Status, "completed");
      EXPECT_EQ(*written, 12000);
    }
  }
}

// The disk-full case needs a file system of its own, made with mount(2).
#ifndef _WIN32
// A disk that fills while an import writes: once space returns the job ends "failed" without a
// restart, its counters equal the voters written, new writes work, and the workspace opens again
// with its password. The data directory is a small file system of its own (root only), large
// enough that the log of many small batches on a slow machine never fills it before the ballast.
TEST(ImportOnAFullDisk, EndsWithItsCountersOnceSpaceReturns) {
  tovana::testing::TempDir dir;
  // Mounts a 128 MB tmpfs over the temporary directory. Mounting needs root; without it the test
  // is skipped.
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=128m,mode=0700") != 0) {
    GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << strerror(errno);
  }
  // Detaches the mount on any way out of the test, a failed ASSERT included. MNT_DETACH unmounts
  // lazily even while files inside are still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const std::string ballast = dir.file("ballast");
  auto opened = storage::OpenVault(dir.file("data"));
  ASSERT_TRUE(opened.ok());
  storage::VaultPtr vault = *opened;
  // The write pass reads the clock once a row; the job's thread fills the disk there.
  std::atomic<int> readings{-1};
  std::atomic<bool> filled{false};
  vault->setClock([&] {
    // readings stays at -1 during setup, so only readings made while the job runs are counted. At
    // the 4000th reading, the job's own thread writes 64 KiB blocks (64 << 10 = 65536 bytes) to
    // the ballast until a write fails.
    if (readings >= 0 && ++readings == 4000) {
      int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string block(64 << 10, 'b');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
      filled = true;
    }
    return systemNow();
  });
  const storage::SetupRequest setup = divisionSetup();
  ASSERT_TRUE(vault->Setup(Context::background(), setup).ok());
  vault->addStoreInstalledHook(interruptedImportsHook());
  ImportJobs jobs;
  const Context ctx = Context::background();
  auto countVoters = [&] {
    auto n = (*vault->RequireStore())->withConn(ctx, [](storage::Conn& c) {
      return c.queryInt("SELECT COUNT(*) FROM voters");
    });
    return n.ok() ? *n : -1;
  };

  std::vector<std::vector<std::string>> rows = {{"regnum", "lastName"}};
  // 6000 rows, each with a 400-character last name, so every row takes up real space.
  for (int i = 0; i < 6000; ++i) rows.push_back({fmt::format("F{}", i), std::string(400, 'n')});
  auto ticket = vault->workspaceTicket();
  ASSERT_TRUE(ticket.ok());
  readings = 0;
  auto job = StartImport(ctx, jobs, *ticket, "list.xlsx", "master", "skip", SecureBytes::fromString(workbookOf(rows)));
  ASSERT_TRUE(job.ok()) << job.error().text();
  // Once the disk is full the job stops writing rows and only repeats its last status write, a
  // few clock readings a second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the disk has been filled and three 600 ms windows in a row each see 1 to 5 clock
  // readings, the sign that the job is only retrying its status write. The wait gives up after 30
  // s.
  for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < deadline;) {
    int before = readings;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    int moved = readings - before;
    quiet = filled && moved >= 1 && moved <= 5 ? quiet + 1 : 0;
  }
  ASSERT_TRUE(filled) << "the job never reached its write pass";

  // Deleting the ballast gives the space back; the job must then end on its own.
  ASSERT_EQ(::unlink(ballast.c_str()), 0);
  // A job that never ends would hang the suite: wait for its end with a deadline.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto status = [&] {
    auto j = GetImport(ctx, **vault->RequireStore(), job->ID);
    return j.ok() ? j->Status : std::string();
  };
  auto running = [&] {
    std::string s = status();
    return s == "validating" || s == "processing";
  };
  // Polls every 50 ms for up to 60 s. An empty status, from a failed read, also counts as not
  // running.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(running()) << "the job did not end once space returned";
  jobs.waitIdle();
  auto j = GetImport(ctx, **vault->RequireStore(), job->ID);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Status, "failed");
  EXPECT_EQ(j->ErrorCode, kImportDiskFull);
  const int64_t written = countVoters();
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 6000);
  EXPECT_EQ(j->InsertedRows, written);
  // Rows that were never written count neither as processed nor as failed, so the counters stop
  // exactly where the writes did.
  EXPECT_EQ(j->ProcessedRows, written);
  EXPECT_EQ(j->FailedRows, 0);

  // Writes work again on the same workspace.
  auto more = StartImport(ctx, jobs, *ticket, "more.xlsx", "master", "skip",
                          SecureBytes::fromString(workbookOf({{"regnum", "lastName"}, {"G1", "Name"}, {"G2", "Name"}})));
  // A second import on the same ticket shows that writes work again after the failure.
  ASSERT_TRUE(more.ok()) << more.error().text();
  jobs.waitIdle();
  EXPECT_EQ(GetImport(ctx, **vault->RequireStore(), more->ID)->Status, "completed");
  EXPECT_EQ(countVoters(), written + 2);

  // And the workspace opens again with its password, with nothing committed lost.
  ASSERT_TRUE(vault->Lock().ok());
  ASSERT_TRUE(vault->Unlock(ctx, setup.adminEmail, setup.adminPassword).ok());
  EXPECT_EQ(countVoters(), written + 2);
  EXPECT_EQ(GetImport(ctx, **vault->RequireStore(), job->ID)->Status, "failed");
  // The integrity check after reopening shows the full disk left the workspace undamaged.
  EXPECT_TRUE((*vault->RequireStore())->IntegrityCheck(ctx).ok());
}
#endif  // _WIN32

// What one upload adds to the workspace is bounded: a field longer than a cell holds is refused
// with a message naming it, an issue's registration number is cut, and a job keeps a bounded
// number of issues while its counters still count every row.
TEST_F(ImportTest, OverlongFieldsAndIssuesAreBounded) {
  ImportJob j = runImport(workbookFixture("overlong.xlsx"));
  EXPECT_EQ(j.Status, "completed_with_errors");
  EXPECT_EQ(j.FailedRows, 6002);
  EXPECT_EQ(j.InsertedRows, 0);
  // GetImport returns at most 500 issues even though the job saved 5000 of them. The second
  // issue's number is 256 characters long.
  ASSERT_EQ(j.Issues.size(), 500u);
  EXPECT_EQ(issuesOf(j)[0], (IssueRow{2, "", "row", "error", "lastName must be at most 32767 characters"}));
  EXPECT_EQ(issuesOf(j)[1], (IssueRow{3, std::string(256, 'R'), "row", "error", "regDate is not a valid date"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_issues WHERE import_job_id=?", j.ID), 5000);
}

TEST_F(ImportTest, InterruptedJobsAreEndedWhenTheStoreIsInstalled) {
  // Each job's id is its status. The two open jobs get an empty completed_at, and the closed ones
  // a fixed time.
  const char* statuses[] = {"validating", "processing", "completed", "failed"};
  for (const char* s : statuses) {
    exec("INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at, "
         "completed_at) VALUES (?, 'profile-local', 'admin-1', 'a.xlsx', 'master', 'skip', ?, "
         "'2026-01-01T00:00:00Z', ?)",
         std::string(s), std::string(s), std::string(s[0] == 'c' || s[0] == 'f' ? "2026-01-01T00:01:00Z" : ""));
  }
  // The hook is called directly on the fixture's store, as a vault calls it when a store is
  // installed.
  interruptedImportsHook()(store);
  for (const char* s : statuses) {
    auto j = GetImport(ctx, *store, s);
    ASSERT_TRUE(j.ok());
    // Open jobs must become failed with the interrupted code and gain a completion time. Closed
    // jobs keep their status and their own time.
    bool open = std::string(s) == "validating" || std::string(s) == "processing";
    EXPECT_EQ(j->Status, open ? "failed" : s);
    EXPECT_EQ(j->ErrorCode, open ? kImportInterrupted : "");
    ASSERT_TRUE(j->CompletedAt.has_value());
    if (!open) {
      EXPECT_EQ(formatTimestamp(*j->CompletedAt), "2026-01-01T00:01:00Z");
    }
  }
}

TEST(ImportJobTracker, RunsAtMostTwoAndShutdownEndsWaitingJobs) {
  // The tracker allows two jobs at once. Each of the four jobs takes a slot and then waits for
  // release or cancellation, or it is refused a slot.
  ImportJobs jobs(2);
  std::atomic<int> running{0}, peak{0}, refused{0}, finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    jobs.start([&](const Context& c) {
      // acquireSlot returns false for a job that never got a slot; here that happens to the two
      // jobs still waiting at shutdown.
      if (!jobs.acquireSlot(c)) {
        ++refused;
        return;
      }
      int now = ++running;
      // A compare-and-swap loop keeps peak at the largest running count seen. A failed exchange
      // reloads p, and the loop retries while now is still larger.
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      while (!release && !c.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      jobs.releaseSlot();
      ++finished;
    });
  }
  while (running < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peak, 2);
  jobs.shutdown();  // cancels the two running jobs and the two still waiting
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(refused, 2);
  // A tracker that has been shut down refuses new jobs.
  EXPECT_FALSE(jobs.start([](const Context&) {}));
}

TEST_F(ImportTest, ListAndGetLimitsAndJsonShape) {
  // 150 jobs started one second apart; for example, i = 75 gives 00:01:15.
  for (int i = 0; i < 150; ++i) {
    exec("INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at) "
         "VALUES (?, 'profile-local', 'admin-1', 'a.xlsx', 'master', 'skip', 'completed', ?)",
         fmt::format("job-{:03}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  }
  addForeignProfile();
  exec("INSERT INTO import_jobs (id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at) "
       "VALUES ('foreign', 'profile-cloud', 'admin-2', 'a.xlsx', 'master', 'skip', 'completed', '2027-01-01T00:00:00Z')");
  // 700 issues are inserted in falling row order (700 down to 1). Getting back rows 1 to 500
  // therefore shows that GetImport sorts by row number and keeps 500.
  for (int i = 0; i < 700; ++i) {
    exec("INSERT INTO import_issues (id, import_job_id, row_number, regnum, field, severity, message) "
         "VALUES (?, 'job-005', ?, '', 'row', 'error', 'm')",
         fmt::format("issue-{}", i), int64_t{700 - i});
  }
  auto list = ListImports(ctx, *store);
  ASSERT_TRUE(list.ok());
  // ListImports gives this profile's newest 100 jobs, newest first and without issues. The later
  // foreign job is not among them.
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ID, "job-149");
  EXPECT_EQ(list->back().ID, "job-050");
  for (const auto& j : *list) EXPECT_TRUE(j.Issues.empty());

  auto withIssues = GetImport(ctx, *store, "job-005");
  ASSERT_TRUE(withIssues.ok());
  ASSERT_EQ(withIssues->Issues.size(), 500u);
  EXPECT_EQ(withIssues->Issues.front().RowNumber, 1);
  EXPECT_EQ(withIssues->Issues.back().RowNumber, 500);
  EXPECT_TRUE(toJSON(*withIssues).contains("issues"));
  auto plain = GetImport(ctx, *store, "job-006");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(toJSON(*plain).contains("issues"));
  EXPECT_FALSE(toJSON(*plain).contains("completed_at"));

  // A job from another profile reads as not found, exactly like an unknown id.
  for (const char* id : {"missing", "foreign"}) {
    auto none = GetImport(ctx, *store, id);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "import was not found");
  }
}

TEST(ReadWorkbook, UploadLimit) {
  // A workbook of exactly the limit is read whole; one byte more is refused.
  std::istringstream exact(std::string(kWorkbookUploadLimit, 'x'));
  auto ok = readWorkbook(exact, kWorkbookUploadLimit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kWorkbookUploadLimit);
  EXPECT_EQ(ok->view(), std::string(kWorkbookUploadLimit, 'x'));
  std::istringstream over(std::string(kWorkbookUploadLimit + 1, 'x'));
  auto big = readWorkbook(over, kWorkbookUploadLimit);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "workbook exceeds the 25 MB limit");
  // The limit is the parameter passed in: 3 bytes over a limit of 2 fail with the same message
  // text.
  std::istringstream small("abc");
  auto s = readWorkbook(small, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "workbook exceeds the 25 MB limit");
}

}  // namespace
}  // namespace tovana::domain
