#include "xlsx/writer.h"

#include <gtest/gtest.h>

#include "workbook_fixtures.h"
#include "xlsx/reader.h"

namespace tovana::xlsx {
namespace {

using nlohmann::json;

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
  b.setInteger(4, 1, -7);    // replaces the text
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
  EXPECT_EQ(v["shared_strings"], json({{"count", 4}, {"uniqueCount", 2}}));
}

TEST(WorkbookWriter, RefusesCellsAndSheetsSpreadsheetsCannotOpen) {
  {
    WorkbookWriter w;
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
    for (size_t i = 0; i < kMaxCellTextLength / 2 + 1; ++i) text += face;
    w.sheet(0).setText(1, 1, text);
    EXPECT_FALSE(w.save().ok());
  }
  {
    WorkbookWriter w;
    w.sheet(0).setInteger(kMaxSheetRows, 1, 1);
    EXPECT_TRUE(w.save().ok());
    w.sheet(0).setInteger(kMaxSheetRows + 1, 1, 1);
    auto r = w.save();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("1048576"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovana::xlsx
