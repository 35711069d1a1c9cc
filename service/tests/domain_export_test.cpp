/*
 * Tests for the workbooks built by VoterTemplate, ExportVoters, VoterWorkbook and TurnoutWorkbook.
 * Each test reads the produced xlsx bytes back, either as the JSON view from inspectWorkbook
 * (sheet names, active sheet, panes, widths, cells with type and style) or through the xlsx
 * reader. The DomainTest fixture supplies ctx, store and lc, and creates the voters. Export
 * results are checked against ListVoters paged in hundreds or against a raw query using
 * kVoterOrderBy. One test traces SQLite statements to watch allocations during the export's reads,
 * and another feeds an export back through StartImport.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "domain/exports.h"
#include "domain/import_jobs.h"
#include "domain_fixture.h"
#include "support/alloc_watch.h"
#include "workbook_fixtures.h"
#include "xlsx/reader.h"

namespace tovana::domain {
namespace {

using nlohmann::json;
using testing::DomainTest;
using tovana::testing::inspectWorkbook;

// Header i belongs in column 'A'+i, so L is birthDate, M is age, S is tel and U is street_capt.
const std::vector<std::string> kHeaders = {"regnum",   "regDate",    "pa",        "division",   "lastName",
                                           "firstName", "middleName", "otherName", "houseNo",    "street",
                                           "dStreet",  "birthDate",  "age",       "doc_type",   "occupation",
                                           "workplace", "gender",    "vote_pref", "tel",        "zone",
                                           "street_capt"};

// Cells of one sheet by reference.
std::map<std::string, json> cellsOf(const json& view, const std::string& sheet) {
  // A std::map iterates in ref string order. Its operator[] inserts a null entry for an absent
  // ref, so tests check size() or count() before any [] lookup of the same ref.
  std::map<std::string, json> out;
  // A cell whose ref repeats replaces the earlier one.
  for (const auto& c : view["sheet"][sheet]["cells"]) out[c["ref"].get<std::string>()] = c;
  return out;
}

// Handles only a single column letter, e.g. ref('M', 12) gives "M12".
std::string ref(char column, int row) { return std::string(1, column) + std::to_string(row); }

TEST(VoterTemplateWorkbook, SheetsStylesPaneAndInstructions) {
  auto bytes = VoterTemplate();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  json v = inspectWorkbook(*bytes);
  EXPECT_EQ(v["sheets"], json({"Voters", "Instructions"}));
  EXPECT_EQ(v["active"], "Voters");

  json voters = v["sheet"]["Voters"];
  EXPECT_EQ(voters["max_row"], 1);
  EXPECT_EQ(voters["freeze"], "A2");
  EXPECT_EQ(voters["pane"]["state"], "frozen");
  EXPECT_EQ(voters["pane"]["ySplit"], 1);
  // Only the header row is frozen and no columns are split off.
  EXPECT_EQ(voters["pane"]["xSplit"], nullptr);
  EXPECT_EQ(voters["pane"]["active"], "bottomLeft");
  auto cells = cellsOf(v, "Voters");
  ASSERT_EQ(cells.size(), 21u);
  for (int i = 0; i < 21; ++i) {
    std::string r = ref(static_cast<char>('A' + i), 1);
    EXPECT_EQ(cells[r]["value"], kHeaders[static_cast<size_t>(i)]) << r;
    EXPECT_EQ(cells[r]["type"], "s");
    EXPECT_EQ(cells[r]["bold"], true) << r;
    // The first two characters are skipped, so only the last six hex digits of the colour are
    // compared.
    EXPECT_EQ(cells[r]["color"].get<std::string>().substr(2), "FFFFFF");
    EXPECT_EQ(cells[r]["fill"], "solid");
    EXPECT_EQ(cells[r]["fg"].get<std::string>().substr(2), "123D55");
    EXPECT_EQ(voters["widths"][std::string(1, static_cast<char>('A' + i))], 15.0);
  }
  EXPECT_EQ(voters["widths"].size(), 21u);

  json help = v["sheet"]["Instructions"];
  EXPECT_EQ(help["freeze"], nullptr);
  EXPECT_EQ(help["widths"], json({{"A", 20.0}, {"B", 90.0}}));
  auto h = cellsOf(v, "Instructions");
  // Instructions holds 13 cells in total.
  EXPECT_EQ(h.size(), 13u);  // B1 is empty
  EXPECT_EQ(h["A1"]["value"], "TOVANA VOTER IMPORT TEMPLATE");
  EXPECT_EQ(h.count("B1"), 0u);
  EXPECT_EQ(h["A2"]["value"], "Required");
  EXPECT_EQ(h["B2"]["value"], "regnum and either firstName or lastName");
  EXPECT_EQ(h["B3"]["value"], "Use YYYY-MM-DD, for example 1985-04-23");
  EXPECT_EQ(h["A7"]["value"], "Overwrite");
  EXPECT_EQ(h["B7"]["value"], "Updates the existing record while preserving its Tovana ID and election history.");
  // Any null entries inserted by the lookups above have no "bold" key either, so they pass this
  // check.
  for (const auto& [r, c] : h) EXPECT_EQ(c.count("bold"), 0u) << r;
}

TEST_F(DomainTest, ExportVotersWritesFilteredVotersInListOrder) {
  for (int i = 0; i < 250; ++i) {
    // 37 and 250 share no factor, so (i*37)%250 gives each voter a distinct last name in an order
    // unlike insertion, which makes list order observable.
    VoterInput in = voterInput(fmt::format("R{:03}", i), fmt::format("Last{:03}", (i * 37) % 250));
    in.PA = "PA1";
    // Every third voter has age 0, so a zero must still be written as a number.
    in.Age = i % 3 == 0 ? 0 : 40;
    if (i % 2 == 0) in.BirthDate = "1985-04-23";
    // Twelve digits must stay text rather than become a number.
    in.Telephone = "123456789012";
    createVoter(in);
  }
  VoterInput outside = voterInput("OUT", "Aaron");
  outside.PA = "PA2";
  // Lies outside the PA1 filter and must not appear in the export.
  createVoter(outside);

  VoterFilters f;
  f.PA = "PA1";
  f.Page = 3;      // ignored
  f.PageSize = 5;  // ignored
  // Must return all 250 matches despite PageSize 5.
  auto bytes = ExportVoters(ctx, *store, lc, f);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();

  // The expected order is the voter list's, page after page.
  std::vector<Voter> listed;
  // Pages of 100 give 100, 100 and 50 rows. The empty-page assertion stops the loop if the list
  // returns fewer than 250 rows.
  for (int64_t page = 1; listed.size() < 250; ++page) {
    VoterFilters pf;
    pf.PA = "PA1";
    pf.Page = page;
    pf.PageSize = 100;
    auto p = ListVoters(ctx, *store, lc, pf);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p->Items.empty());
    listed.insert(listed.end(), p->Items.begin(), p->Items.end());
  }

  json v = inspectWorkbook(*bytes);
  EXPECT_EQ(v["sheets"], json({"Voters"}));
  json sheet = v["sheet"]["Voters"];
  // The header plus 250 voters.
  EXPECT_EQ(sheet["max_row"], 251);
  // Unlike the template, the export has no frozen pane, no column widths and no bold headers.
  EXPECT_EQ(sheet["freeze"], nullptr);
  EXPECT_TRUE(sheet["widths"].empty());
  auto cells = cellsOf(v, "Voters");
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(cells[ref(static_cast<char>('A' + i), 1)]["value"], kHeaders[static_cast<size_t>(i)]);
    EXPECT_EQ(cells[ref(static_cast<char>('A' + i), 1)].count("bold"), 0u);
  }
  for (int row = 2; row <= 251; ++row) {
    const Voter& want = listed[static_cast<size_t>(row - 2)];
    EXPECT_EQ(cells[ref('A', row)]["value"], want.Regnum);
    EXPECT_EQ(cells[ref('E', row)]["value"], want.LastName);
    EXPECT_EQ(cells[ref('M', row)]["type"], "n");
    EXPECT_EQ(cells[ref('M', row)]["value"], want.Age);
    // Every text column is a text cell, empty ones included.
    EXPECT_EQ(cells[ref('L', row)]["type"], "s");
    EXPECT_EQ(cells[ref('L', row)]["value"], want.BirthDate);
    EXPECT_EQ(cells[ref('U', row)]["value"], "");
    EXPECT_EQ(cells[ref('S', row)]["value"], "123456789012");
  }

  // No match: the header row only.
  VoterFilters nowhere;
  nowhere.PA = "nowhere";
  auto none = ExportVoters(ctx, *store, lc, nowhere);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(inspectWorkbook(*none)["sheet"]["Voters"]["max_row"], 1);
}

// Names that differ only in ASCII case tie and fall to the normalised number; other letters keep
// their bytes' order. The workbook's rows follow the engine's own ordering of the same rows.
TEST_F(DomainTest, ExportOrderIsTheEnginesListOrder) {
  // Case variants of one name, non-ASCII byte sequences, an underscore and mixed-case Z names, all
  // of which exercise the engine's ordering.
  const char* lasts[] = {"smith", "Smith", "SMITH", "Sm\xC3\xADth", "\xC3\x89mile", "\xC3\xA9mile", "_under", "a", "Zed", "zed"};
  const char* firsts[] = {"ann", "Ann", "b", ""};
  int n = 0;
  for (const char* last : lasts) {
    for (const char* first : firsts) {
      // n runs from 0 to 39 and 7 shares no factor with 40, so the 40 voters get 40 distinct
      // regnums in scrambled order.
      VoterInput in = voterInput(fmt::format("N{:02}", (n * 7) % 40), last);
      in.FirstName = first;
      if (in.FirstName.empty()) in.MiddleName = "x";
      createVoter(in);
      ++n;
    }
  }
  auto bytes = ExportVoters(ctx, *store, lc, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto wb = xlsx::Workbook::open(*bytes);
  ASSERT_TRUE(wb.ok());
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> exported;
  // Row 0 is the header, and column 0 holds the regnum.
  for (size_t r = 1; r < rows->size(); ++r) exported.emplace_back(rows->denseRow(r)[0]);

  std::vector<std::string> engine;
  auto listed = store->withConn(ctx, [&](storage::Conn& c) -> Status {
    // Applies the same ORDER BY suffix to active voters, so the engine itself decides the expected
    // order.
    TOVANA_ASSIGN(storage::Stmt st, c.prepare(std::string("SELECT regnum FROM voters WHERE active=1") + kVoterOrderBy));
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      // A false step means the statement is exhausted.
      if (!row) return {};
      engine.push_back(st.text(0));
    }
  });
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(engine.size(), 40u);
  EXPECT_EQ(exported, engine);
}

// While the export reads the register (its statement holding the connection), it takes no block of
// more than a few MiB: a buffer that doubles there copies all it has gathered in one step that no
// give-way can stop.
TEST_F(DomainTest, ExportTakesNoLargeBlockWhileItReadsTheRegister) {
  // The allocation watch only works when the test's operator new is in use.
  if (!tovana::testing::allocationsWatchable()) GTEST_SKIP() << "the sanitizer owns operator new";
  // 300 voters of about 30 KB of text each: 9 MB gathered in all.
  for (int i = 0; i < 300; ++i) {
    VoterInput in = voterInput(fmt::format("BIG{:03}", i), "Long");
    // 300 × 30000 = 9,000,000 bytes of street text.
    in.Street = std::string(30000, static_cast<char>('a' + i % 26));
    createVoter(in);
  }
  // The watch follows the export's reading statements, from their first step to their end.
  const auto follow = [](unsigned event, void*, void* stmt, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::strstr(sql, "rowid BETWEEN") != nullptr) {
      tovana::testing::setWatching(event == SQLITE_TRACE_STMT);
    }
    return 0;
  };
  ASSERT_TRUE(store->withConn(ctx, [&](storage::Conn& c) -> Status {
                  sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, follow, nullptr);
                  return {};
                }).ok());
  // 4 << 20 is 4 MiB, below the 9 MB a single growing buffer would reach.
  tovana::testing::watchAllocations(size_t{4} << 20);
  auto bytes = ExportVoters(ctx, *store, lc, {});
  // Turned off here in case no closing profile event reset it.
  tovana::testing::setWatching(false);
  (void)store->withConn(ctx, [&](storage::Conn& c) -> Status {
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    return {};
  });
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(tovana::testing::watchedAllocations().count, 0u)
      << "largest " << tovana::testing::watchedAllocations().largest << " bytes";
  auto wb = xlsx::Workbook::open(*bytes);
  ASSERT_TRUE(wb.ok());
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok());
  // The header plus all 300 voters, confirming the bounded reads lost no rows.
  ASSERT_EQ(rows->size(), 301u);
}

TEST_F(DomainTest, ExportedVotersImportBackUnchanged) {
  VoterInput in = voterInput("RT1", "Round");
  in.FirstName = "Trip";
  // The values below test round-tripping: a leap-day date, a telephone with leading zeros and
  // leading spaces in a street, each of which must survive export and import.
  in.RegDate = "2020-02-29";
  in.BirthDate = "1985-04-23";
  in.Age = 41;
  in.Telephone = "0044123456789";
  in.Street = "  leading kept?";
  createVoter(in);
  auto bytes = ExportVoters(ctx, *store, lc, {});
  ASSERT_TRUE(bytes.ok());
  ImportJobs jobs;
  auto job = StartImport(ctx, jobs, store, "export.xlsx", "master", "overwrite", *bytes);
  ASSERT_TRUE(job.ok());
  jobs.waitIdle();
  auto done = GetImport(ctx, *store, job->ID);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Status, "completed");
  // The row counts as updated, yet no voter.updated audit entry appears, since every value
  // imported back matches the stored one.
  EXPECT_EQ(done->UpdatedRows, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated'"), 0);
}

// 32767 characters per text cell is accepted and 32768 is rejected.
TEST(VoterWorkbookLimits, TextCellsBeyondWhatSpreadsheetsOpenFail) {
  Voter v;
  v.Regnum = "L1";
  v.Street = std::string(32768, 'a');
  EXPECT_FALSE(VoterWorkbook({v}).ok());
  v.Street = std::string(32767, 'a');
  EXPECT_TRUE(VoterWorkbook({v}).ok());
}

TEST(TurnoutWorkbookLayout, AreasBlankRowAndTotal) {
  TurnoutSummary s;
  s.ElectionID = "e1";
  s.Total = 30;
  s.Voted = 13;
  s.Remaining = 17;
  s.Percent = 43.3;
  // The areas fill rows 2 and 3, row 4 stays blank and the TOTAL row is row 5.
  s.Areas = {{"North", 20, 9, 11, 45}, {"Unassigned", 10, 4, 6, 40}};
  // Overrides the 45 given in the initializer, so column E must show 42.5.
  s.Areas[0].Percent = 42.5;
  auto bytes = TurnoutWorkbook(s);
  ASSERT_TRUE(bytes.ok());
  json v = inspectWorkbook(*bytes);
  EXPECT_EQ(v["sheets"], json({"Turnout"}));
  auto c = cellsOf(v, "Turnout");
  std::vector<std::string> head = {"Polling area", "Eligible voters", "Marked voted", "Remaining", "Turnout percent"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c[ref(static_cast<char>('A' + i), 1)]["value"], head[static_cast<size_t>(i)]);
  EXPECT_EQ(c["A2"]["value"], "North");
  EXPECT_EQ(c["B2"]["type"], "n");
  EXPECT_EQ(c["B2"]["value"], 20);
  EXPECT_EQ(c["E2"]["value"], 42.5);
  EXPECT_EQ(c["A3"]["value"], "Unassigned");
  EXPECT_EQ(c["D3"]["value"], 6);
  for (char col : std::string("ABCDE")) EXPECT_EQ(c.count(ref(col, 4)), 0u);
  EXPECT_EQ(c["A5"]["value"], "TOTAL");
  EXPECT_EQ(c["B5"]["value"], 30);
  EXPECT_EQ(c["C5"]["value"], 13);
  EXPECT_EQ(c["D5"]["value"], 17);
  EXPECT_EQ(c["E5"]["value"], 43.3);
  EXPECT_EQ(v["sheet"]["Turnout"]["max_row"], 5);
  // The election ID must not appear anywhere in the sheet.
  EXPECT_EQ(v["sheet"].dump().find("e1"), std::string::npos);

  // With no areas, the blank row is row 2 and TOTAL moves up to row 3 with a zero percent.
  TurnoutSummary empty;
  auto eb = TurnoutWorkbook(empty);
  ASSERT_TRUE(eb.ok());
  auto ec = cellsOf(inspectWorkbook(*eb), "Turnout");
  EXPECT_EQ(ec["A3"]["value"], "TOTAL");
  EXPECT_EQ(ec["E3"]["value"], 0);
}

}  // namespace
}  // namespace tovana::domain
