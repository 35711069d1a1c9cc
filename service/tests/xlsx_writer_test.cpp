/*
 * Tests the workbook writer by saving workbooks and reading the bytes back two ways: through
 * openpyxl's JSON view from inspectWorkbook, and through the project's own Workbook reader. Cells
 * set one by one and rows streamed with beginRow and the add calls are checked for values, types,
 * styles, frozen panes, column widths and shared-string counts. Streamed rows must come in
 * increasing order, below every cell set one by one. Misuse and over-limit input make save return
 * an error. Large streamed sheets check that separately deflated runs join into an archive whose
 * checksums Python's zipfile accepts.
 */
#include "xlsx/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "workbook_fixtures.h"
#include "xlsx/reader.h"

namespace tovana::xlsx {
namespace {

using nlohmann::json;

// Keys each cell of openpyxl's cell list by its reference, such as "B2", so tests can look cells
// up directly; a later entry with the same reference replaces an earlier one, and looking up an
// absent reference on the non-const result yields null.
json cellsByRef(const json& sheet) {
  json out = json::object();
  for (const auto& c : sheet["cells"]) out[c["ref"].get<std::string>()] = c;
  return out;
}

TEST(WorkbookWriter, OpenpyxlSeesSheetsTypesStylesAndPanes) {
  WorkbookWriter w;
  SheetWriter& a = w.sheet(0);
  a.setName("First");
  a.setText(1, 1, "head");
  a.setText(1, 2, "second");
  a.setStyle(1, 1, 1, 2, CellStyle::Header);
  a.freezeRows(1);
  a.setColumnWidth(1, 2, 15);
  // An empty text is still written as a string cell, so A2 reads back with type "s" and value ""
  // rather than being absent.
  a.setText(2, 1, "");
  a.setInteger(2, 2, 0);
  a.setNumber(2, 3, 42.5);
  a.setText(3, 1, "<&> \"q\"");
  a.setText(3, 2, "tab\there\nline é 😀");
  a.setText(4, 1, "cr\rcontrol\x01 _x0041_");
  a.setText(3, 3, "  padded  ");
  SheetWriter& b = w.addSheet("Second & more");
  b.setText(5, 2, "late");
  b.setText(4, 1, "early");  // out of order on purpose
  // A second set call on the same position replaces the first, turning A4 from text into the
  // number -7.
  b.setInteger(4, 1, -7);    // replaces the text
  // Sheet indices count from zero, so index 1 makes "Second & more" the active sheet.
  w.setActiveSheet(1);
  auto bytes = w.save();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();

  json v = testing::inspectWorkbook(*bytes);
  EXPECT_EQ(v["sheets"], json({"First", "Second & more"}));
  EXPECT_EQ(v["active"], "Second & more");
  EXPECT_EQ(v["creator"], "Tovana Desktop");
  json first = v["sheet"]["First"];
  EXPECT_EQ(first["freeze"], "A2");
  EXPECT_EQ(first["pane"], json({{"state", "frozen"}, {"ySplit", 1}, {"xSplit", nullptr}, {"topLeft", "A2"},
                                 {"active", "bottomLeft"}}));
  EXPECT_EQ(first["widths"], json({{"A", 15.0}, {"B", 15.0}}));
  json cells = cellsByRef(first);
  EXPECT_EQ(cells["A1"]["bold"], true);
  EXPECT_EQ(cells["A1"]["color"], "FFFFFFFF");
  EXPECT_EQ(cells["B1"]["fill"], "solid");
  EXPECT_EQ(cells["B1"]["fg"], "FF123D55");
  EXPECT_EQ(cells["A2"]["type"], "s");
  EXPECT_EQ(cells["A2"]["value"], "");
  // The header style covers only A1:B1, so A2 carries no bold key.
  EXPECT_EQ(cells["A2"].count("bold"), 0u);
  EXPECT_EQ(cells["B2"]["type"], "n");
  EXPECT_EQ(cells["B2"]["value"], 0);
  EXPECT_EQ(cells["C2"]["value"], 42.5);
  EXPECT_EQ(cells["A3"]["value"], "<&> \"q\"");
  EXPECT_EQ(cells["B3"]["value"], "tab\there\nline é 😀");
  EXPECT_EQ(cells["C3"]["value"], "  padded  ");
  json second = v["sheet"]["Second & more"];
  EXPECT_EQ(second["freeze"], nullptr);
  json cells2 = cellsByRef(second);
  EXPECT_EQ(cells2["A4"]["value"], -7);
  EXPECT_EQ(cells2["B5"]["value"], "late");

  // Our own reader reads the same back.
  auto wb = Workbook::open(*bytes);
  ASSERT_TRUE(wb.ok());
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok());
  // openpyxl leaves "_xHHHH_" escapes undecoded, so they are checked with our reader.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(std::string(rows->denseRow(3)[0]), "cr\rcontrol\x01 _x0041_");
  auto r2 = rows->denseRow(1);
  // A leading empty text is kept as "" because cells follow it in the same row.
  EXPECT_EQ(std::vector<std::string>(r2.begin(), r2.end()), (std::vector<std::string>{"", "0", "42.5"}));
}

TEST(WorkbookWriter, SharedStringCountIsTheNumberOfReferences) {
  WorkbookWriter w;
  w.sheet(0).setText(1, 1, "x");
  w.sheet(0).setText(1, 2, "x");
  w.sheet(0).setText(2, 1, "y");
  w.addSheet("Other").setText(1, 1, "x");
  auto bytes = w.save();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  json v = testing::inspectWorkbook(*bytes);
  // count is every reference (x three times across both sheets, plus y, gives 4), while
  // uniqueCount is 2 because one table serves both sheets.
  EXPECT_EQ(v["shared_strings"], json({{"count", 4}, {"uniqueCount", 2}}));
}

// Rows streamed below a header set cell by cell, large enough that the sheet and the shared
// strings are each deflated in several runs that must join into one stream.
TEST(WorkbookWriter, StreamedRowsReadBackAfterTheCellsSetOneByOne) {
  constexpr uint32_t kRows = 20'000;
  auto text = [](uint32_t i) { return fmt::format("streamed text number {} & <more> of the sheet", i); };
  WorkbookWriter w;
  SheetWriter& s = w.sheet(0);
  s.setText(1, 1, "head");
  s.setText(1, 2, "n");
  s.setStyle(1, 1, 1, 2, CellStyle::Header);
  s.freezeRows(1);
  for (uint32_t r = 2; r <= kRows + 1; ++r) {
    s.beginRow(r);
    s.addText(text(r));
    s.addInteger(r);
    s.addNumber(r + 0.5);
    s.addText(r % 2 == 0 ? "" : "head");
  }
  w.addSheet("Other").setText(1, 1, text(2));
  auto bytes = w.save();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();

  json v = testing::inspectWorkbook(*bytes);
  // Each of the 20,000 streamed rows refers to two strings, the long text and the trailing "" or
  // "head". With the two header cells and the other sheet's cell that gives 2 + 40,000 + 1. Unique
  // strings are "head", "n", "" and the 20,000 distinct texts; the other sheet's text repeats
  // text(2).
  EXPECT_EQ(v["shared_strings"], json({{"count", 2 + 2 * kRows + 1}, {"uniqueCount", 3 + kRows}}));
  json sheet = v["sheet"]["Sheet1"];
  EXPECT_EQ(sheet["freeze"], "A2");
  EXPECT_EQ(sheet["max_row"], kRows + 1);
  json cells = cellsByRef(sheet);
  EXPECT_EQ(cells["A1"]["bold"], true);
  EXPECT_EQ(cells["A2"]["value"], text(2));
  EXPECT_EQ(cells["B2"]["value"], 2);
  EXPECT_EQ(cells["C2"]["value"], 2.5);
  EXPECT_EQ(cells["D2"]["type"], "s");
  EXPECT_EQ(cells["D2"]["value"], "");
  EXPECT_EQ(cells["A2"].count("bold"), 0u);
  // Row 20001 is odd, so its fourth cell is "head" rather than the empty text.
  EXPECT_EQ(cells["D20001"]["value"], "head");
  EXPECT_EQ(cellsByRef(v["sheet"]["Other"])["A1"]["value"], text(2));

  auto wb = Workbook::open(*bytes);
  ASSERT_TRUE(wb.ok()) << wb.error().text();
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), kRows + 1);
  for (uint32_t r = 2; r <= kRows + 1; ++r) {
    // Row 1 is the header at index 0, so sheet row r is at index r - 1.
    auto row = rows->denseRow(r - 1);
    std::vector<std::string> want = {text(r), std::to_string(r), fmt::format("{}.5", r)};
    if (r % 2 == 1) want.push_back("head");  // a trailing empty text reads as no cell
    ASSERT_EQ(std::vector<std::string>(row.begin(), row.end()), want) << "row " << r;
  }
}

// A sheet whose streamed rows are deflated while they are written, in batches, and joined with
// the rest at the end: every row reads back, and Python's zipfile finds every checksum right.
TEST(WorkbookWriter, StreamedRowsDeflatedAsTheyAreWrittenReadBack) {
  constexpr uint32_t kRows = 250'000;  // about 20 MiB of sheet text
  WorkbookWriter w;
  SheetWriter& s = w.sheet(0);
  s.setText(1, 1, "head");
  s.reserveStreamed(size_t{1} << 30);  // never more than the rows between deflate batches
  for (uint32_t r = 2; r <= kRows + 1; ++r) {
    s.beginRow(r);
    s.addText(fmt::format("t{}", r % 1000));
    s.addInteger(r);
  }
  auto bytes = w.save();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();

  testing::TempDir dir;
  testing::writeAll(dir.file("book.xlsx"), *bytes);
  std::string out;
  EXPECT_EQ(testing::runCommand(testing::oraclePython() +
                                    " -c \"import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())\" " +
                                    dir.file("book.xlsx"),
                                &out),
            0);
  // testzip returns None only when every member's checksum matches its bytes.
  EXPECT_EQ(out, "None\n");
  auto wb = Workbook::open(*bytes);
  ASSERT_TRUE(wb.ok()) << wb.error().text();
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), kRows + 1);
  EXPECT_EQ(std::string(rows->denseRow(0)[0]), "head");
  for (uint32_t r = 2; r <= kRows + 1; ++r) {
    auto row = rows->denseRow(r - 1);
    ASSERT_EQ(std::vector<std::string>(row.begin(), row.end()),
              (std::vector<std::string>{fmt::format("t{}", r % 1000), std::to_string(r)}))
        << "row " << r;
  }
}

TEST(WorkbookWriter, RefusesCellsAndSheetsSpreadsheetsCannotOpen) {
  {
    WorkbookWriter w;
    // A text of exactly kMaxCellTextLength is accepted; one character more makes save fail.
    w.sheet(0).setText(1, 1, std::string(kMaxCellTextLength, 'x'));
    EXPECT_TRUE(w.save().ok());
  }
  {
    WorkbookWriter w;
    w.sheet(0).setText(1, 1, std::string(kMaxCellTextLength + 1, 'x'));
    EXPECT_FALSE(w.save().ok());
  }
  {
    // Characters outside the basic plane count twice, as the programs count them.
    WorkbookWriter w;
    std::string face = "😀";
    std::string text;
    // Each emoji counts as two, so kMaxCellTextLength / 2 + 1 of them counts as past the limit
    // even though there are fewer characters than the limit.
    for (size_t i = 0; i < kMaxCellTextLength / 2 + 1; ++i) text += face;
    w.sheet(0).setText(1, 1, text);
    EXPECT_FALSE(w.save().ok());
  }
  {
    WorkbookWriter w;
    w.sheet(0).setInteger(kMaxSheetRows, 1, 1);
    EXPECT_TRUE(w.save().ok());
    // The same writer is saved again after a row one past kMaxSheetRows is added, and the error
    // text names the row limit 1048576.
    w.sheet(0).setInteger(kMaxSheetRows + 1, 1, 1);
    auto r = w.save();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("1048576"), std::string::npos);
  }
  // Streamed rows come in order, below every cell set one by one, with their cells inside a row.
  const std::function<void(SheetWriter&)> misuses[] = {
      [](SheetWriter& s) { s.beginRow(3), s.addText("a"), s.beginRow(3); },
      [](SheetWriter& s) { s.setText(4, 1, "a"), s.beginRow(2); },
      [](SheetWriter& s) { s.beginRow(2), s.addText("a"), s.setText(5, 1, "b"); },
      [](SheetWriter& s) { s.addText("a"); },
      [](SheetWriter& s) { s.beginRow(kMaxSheetRows + 1); },
      [](SheetWriter& s) { s.beginRow(2), s.addNumber(std::nan("")); },
  };
  // The misuses are: a repeated row, streaming above a cell already set, setting a cell after
  // streaming, a cell before any beginRow, a row past the limit, and a NaN. Each runs on a fresh
  // writer and is reported by save.
  for (size_t i = 0; i < std::size(misuses); ++i) {
    WorkbookWriter w;
    misuses[i](w.sheet(0));
    EXPECT_FALSE(w.save().ok()) << "misuse " << i;
  }
}

}  // namespace
}  // namespace tovana::xlsx
