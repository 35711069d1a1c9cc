#include "xlsx/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "workbook_fixtures.h"
#include "xlsx/number_format.h"
#include "xlsx/zip_builder.h"

namespace tovana::xlsx {
namespace {

using testing::workbookFixture;

struct ReadBack {
  std::vector<std::string> sheetNames;
  std::vector<bool> hidden;
  // row number -> dense cells
  std::map<uint32_t, std::vector<std::string>> rows;
};

ReadBack readAll(const std::string& bytes, size_t sheet) {
  ReadBack out;
  auto wb = Workbook::open(bytes);
  EXPECT_TRUE(wb.ok()) << (wb.ok() ? "" : wb.error().text());
  if (!wb.ok()) return out;
  for (const auto& s : wb->sheets()) {
    out.sheetNames.push_back(s.name);
    out.hidden.push_back(s.hidden);
  }
  auto rows = wb->readSheet(sheet);
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
  if (!rows.ok()) return out;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto cells = rows->denseRow(i);
    out.rows[rows->rowNumber(i)] = std::vector<std::string>(cells.begin(), cells.end());
  }
  return out;
}

// A one-sheet workbook holding `rowsXml` exactly as given, with the shared strings given and one
// cell style per number format code (style 1 is the first code; codes as they stand in the XML).
std::string sheetWorkbook(const std::string& rowsXml, const std::vector<std::string>& sharedStrings = {},
                          const std::vector<std::string>& formatCodes = {}) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
  auto relationship = [&](const std::string& id, const std::string& type, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + rel + "/" + type + "\" Target=\"" + target + "\"/>";
  };
  std::string sst = "<sst xmlns=\"" + main + "\">";
  for (const auto& s : sharedStrings) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  std::string fmts, xfs = "<xf numFmtId=\"0\"/>";
  for (size_t i = 0; i < formatCodes.size(); ++i) {
    fmts += "<numFmt numFmtId=\"" + std::to_string(164 + i) + "\" formatCode=\"" + formatCodes[i] + "\"/>";
    xfs += "<xf numFmtId=\"" + std::to_string(164 + i) + "\" applyNumberFormat=\"1\"/>";
  }
  ZipBuilder zip;
  zip.add("_rels/.rels", "<Relationships xmlns=\"" + pkg + "\">" +
                             relationship("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>", 6);
  zip.add("xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                 "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>", 6);
  zip.add("xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"" + pkg + "\">" + relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
              relationship("rId2", "sharedStrings", "sharedStrings.xml") + relationship("rId3", "styles", "styles.xml") +
              "</Relationships>",
          6);
  zip.add("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + main + "\"><sheetData>" + rowsXml + "</sheetData></worksheet>", 6);
  zip.add("xl/sharedStrings.xml", sst, 6);
  zip.add("xl/styles.xml", "<styleSheet xmlns=\"" + main + "\"><numFmts>" + fmts + "</numFmts><cellXfs>" + xfs +
                               "</cellXfs></styleSheet>", 6);
  auto bytes = zip.finish();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

TEST(WorkbookReader, ReadsCellTypesAndFormatsWrittenByOpenpyxl) {
  ReadBack r = readAll(workbookFixture("types.xlsx"), 1);
  EXPECT_EQ(r.sheetNames, (std::vector<std::string>{"Hidden", "Data"}));
  EXPECT_EQ(r.hidden, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.rows[1], (std::vector<std::string>{"text", "12", "1.5", "TRUE", "FALSE"}));
  EXPECT_EQ(r.rows[2], (std::vector<std::string>{"1985-04-23", "1985-04-23", "2024-02-29", "000123", "123456789012",
                                                 "0.3", "100000000000000000000", "3.14", "1,234,567.89", "42.5%",
                                                 "(555) 123-4567", "31160", "-2.5", "", "   "}));
  // Missing rows are not invented; the row keeps its own sheet number; column XFD is the 16,384th.
  EXPECT_EQ(r.rows.count(3), 0u);
  EXPECT_EQ(r.rows.count(4), 0u);
  ASSERT_EQ(r.rows[5].size(), 16384u);
  EXPECT_EQ(r.rows[5][0], "after gap");
  EXPECT_EQ(r.rows[5][16383], "far");
}

TEST(WorkbookReader, ReadsRawXmlFeatures) {
  // Prefixed namespaces, absolute and relative targets, positions without references, rich text
  // runs with a phonetic run, inline strings, cached formula values, errors and escapes.
  ReadBack r = readAll(workbookFixture("raw.xlsx"), 0);
  EXPECT_EQ(r.sheetNames, (std::vector<std::string>{"Raw"}));
  EXPECT_EQ(r.rows[1], (std::vector<std::string>{"plain", "rich", "inline"}));
  EXPECT_EQ(r.rows[2], (std::vector<std::string>{"2", "ab", "#N/A", "TRUE"}));
  EXPECT_EQ(r.rows[4], (std::vector<std::string>{"", "", "a\rb_x0041_", "  "}));

  ReadBack d = readAll(workbookFixture("date1904.xlsx"), 0);
  EXPECT_EQ(d.rows[1], (std::vector<std::string>{"0"}));  // General: the number, not a date
}

// General numbers as a spreadsheet shows them: the writer's binary noise rounded away at 15
// significant digits, whole numbers up to 2^53 digit for digit, never an exponent.
TEST(WorkbookReader, ShowsGeneralNumbersAsSpreadsheetsDo) {
  struct Case {
    const char* cell;  // as the writer wrote it
    const char* want;
  } cases[] = {
      {"<c r=\"A1\"><v>10.199999999999999</v></c>", "10.2"},  // desktop spreadsheet program
      {"<c r=\"A1\"><v>22.222200000000001</v></c>", "22.2222"},
      {"<c r=\"A1\" s=\"0\"><v>0.55000000000000004</v></c>", "0.55"},
      {"<c r=\"A1\" s=\"0\" t=\"n\"><v>10.1999999999999999998</v></c>", "10.2"},  // re-saved by another
      {"<c r=\"A1\" t=\"n\"><v>78.45999999999999</v></c>", "78.46"},              // library, 16 digits
      {"<c r=\"A1\"><v>1.2010000000000001</v></c>", "1.201"},
      {"<c r=\"A1\"><v>-0.30000000000000004</v></c>", "-0.3"},
      {"<c r=\"A1\"><v>2125551234</v></c>", "2125551234"},
      {"<c r=\"A1\"><v>123456789012</v></c>", "123456789012"},
      {"<c r=\"A1\"><v>1.23456789012E+11</v></c>", "123456789012"},
      {"<c r=\"A1\"><v>9007199254740992</v></c>", "9007199254740992"},     // 2^53, exact
      {"<c r=\"A1\"><v>12345678901234567</v></c>", "12345678901234600"},   // past 2^53: 15 digits
      {"<c r=\"A1\"><v>1234567.8912345678</v></c>", "1234567.89123457"},
      {"<c r=\"A1\"><v>1E+20</v></c>", "100000000000000000000"},
      {"<c r=\"A1\"><v>1.0000000000000001E-10</v></c>", "0.0000000001"},
      {"<c r=\"A1\"><v>31160.000000000004</v></c>", "31160"},
  };
  for (const auto& c : cases) {
    ReadBack r = readAll(sheetWorkbook(std::string("<row r=\"1\">") + c.cell + "</row>"), 0);
    EXPECT_EQ(r.rows[1], (std::vector<std::string>{c.want})) << c.cell;
  }
}

// A format's conditional sections: the first section whose condition the value meets, the last
// as the rest; a section reached only by negative values shows them without their minus sign.
TEST(WorkbookReader, ChoosesConditionalFormatSections) {
  const std::vector<std::string> formats = {
      "[&lt;=9999999]###\\-####;\\(###\\)\\ ###\\-####",  // the telephone format as a spreadsheet stores it
      "[&lt;=99999]00000;00000-0000",
      "[&gt;=100]&quot;big&quot;;&quot;small&quot;",
      "[Red][&gt;100]&quot;hi&quot;;[Blue][&lt;-100]&quot;lo&quot;;0.0",
      "[=0]&quot;nil&quot;;0",
      "[&lt;&gt;1]0;&quot;one&quot;",
      "[&gt;=0]0;(0)",
      "[&lt;0](0);0",
  };
  struct Case {
    int style;
    const char* value;
    const char* want;
  } cases[] = {
      {1, "2125551234", "(212) 555-1234"}, {1, "5551234", "555-1234"},   {2, "123456789", "12345-6789"},
      {2, "1234", "01234"},                {3, "5", "small"},            {3, "100", "big"},
      {4, "500", "hi"},                    {4, "-500", "lo"},            {4, "5", "5.0"},
      {4, "-5", "-5.0"},                   {5, "0", "nil"},              {5, "7", "7"},
      {6, "1", "one"},                     {6, "2", "2"},                {7, "-5", "(5)"},
      {7, "5", "5"},                       {8, "-5", "(5)"},             {8, "5", "5"},
  };
  std::string rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    rows += fmt::format("<row r=\"{}\"><c r=\"A{}\" s=\"{}\"><v>{}</v></c></row>", i + 1, i + 1, cases[i].style,
                        cases[i].value);
  }
  ReadBack r = readAll(sheetWorkbook(rows, {}, formats), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.rows[static_cast<uint32_t>(i + 1)], (std::vector<std::string>{cases[i].want}))
        << "style " << cases[i].style << " value " << cases[i].value;
  }
}

// A cell the reader cannot make sense of is read as empty (or kept as its stored text) and the
// rest of the sheet is read.
TEST(WorkbookReader, ReadsTheRestOfASheetPastAnUnreadableCell) {
  ReadBack r = readAll(sheetWorkbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                                     "<row r=\"2\"><c r=\"A2\" t=\"s\"><v/></c><c r=\"B2\" t=\"s\"><v>2</v></c></row>"
                                     "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>3</v></c><c r=\"B3\" t=\"s\"><v>x</v></c>"
                                     "<c r=\"C3\" t=\"s\"><v>-1</v></c><c r=\"D3\"><v>abc</v></c>"
                                     "<c r=\"E3\" t=\"b\"><v/></c><c r=\"F3\" t=\"s\"><v>2</v></c></row>",
                                     {"regnum", "lastName", "Okafor"}),
                       0);
  EXPECT_EQ(r.rows[1], (std::vector<std::string>{"regnum", "lastName"}));
  EXPECT_EQ(r.rows[2], (std::vector<std::string>{"", "Okafor"}));
  EXPECT_EQ(r.rows[3], (std::vector<std::string>{"", "", "", "abc", "", "Okafor"}));
}

TEST(WorkbookReader, RefusesWhatIsNotAWorkbook) {
  for (const std::string& bytes : {std::string("plain text"), std::string(), std::string("PK\x03\x04garbage", 12)}) {
    auto wb = Workbook::open(bytes);
    ASSERT_FALSE(wb.ok());
    EXPECT_TRUE(wb.error().is(errInvalidWorkbook));
  }
}

TEST(WorkbookReader, RefusesDeclarationsAndBombsQuickly) {
  // The reader keeps pointing into the bytes it was given: they must outlive the workbook.
  const std::string laughsBytes = workbookFixture("laughs.xlsx");
  auto laughs = Workbook::open(laughsBytes);
  ASSERT_TRUE(laughs.ok());
  auto lr = laughs->readSheet(0);
  ASSERT_FALSE(lr.ok());
  EXPECT_TRUE(lr.error().is(errWorkbookLimit));
  EXPECT_NE(lr.error().text().find("document type"), std::string::npos);

  auto zeros = Workbook::open(workbookFixture("bomb_zeros.xlsx"));
  ASSERT_FALSE(zeros.ok());
  EXPECT_TRUE(zeros.error().is(errInvalidWorkbook));  // not XML at all

  // About 90 MB of valid cells packed into 330 kB: stopped by the inflated-bytes count and by
  // the bound on kept cells, long before it is all inflated or held.
  std::string cells = workbookFixture("bomb_cells.xlsx");
  ReadLimits inflateLimit;
  inflateLimit.maxInflatedBytes = 8 << 20;
  ReadLimits storeLimit;
  storeLimit.maxStoredBytes = 4 << 20;
  ReadLimits rowLimit;
  rowLimit.maxRows = 1000;
  for (const ReadLimits& lim : {inflateLimit, storeLimit, rowLimit}) {
    auto start = std::chrono::steady_clock::now();
    auto wb = Workbook::open(cells, lim);
    ASSERT_TRUE(wb.ok());
    auto rows = wb->readSheet(0);
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().is(errWorkbookLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // With the default limits the same sheet is read in full.
  auto wb = Workbook::open(cells);
  ASSERT_TRUE(wb.ok());
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 20000u);
}

// Every text the reader accumulates, every token the XML parser must hold whole and the nesting
// depth are bounded: each shape is refused as beyond the limits instead of being held.
TEST(WorkbookReader, RefusesEveryOversizedShape) {
  struct Case {
    const char* file;
    const char* why;
  } cases[] = {
      {"hostile_inline.xlsx", "a cell is beyond the size limit"},
      {"hostile_shared.xlsx", "a shared string is beyond the size limit"},
      {"hostile_number.xlsx", "a cell is beyond the size limit"},
      {"hostile_formula.xlsx", "a cell is beyond the size limit"},
      {"hostile_attribute.xlsx", "an XML token is beyond the size limit"},
      {"hostile_comment.xlsx", "an XML token is beyond the size limit"},
      {"hostile_nesting.xlsx", "elements nest too deeply"},
  };
  for (const auto& c : cases) {
    const std::string bytes = workbookFixture(c.file);
    auto wb = Workbook::open(bytes);
    ASSERT_TRUE(wb.ok()) << c.file;
    auto rows = wb->readSheet(0);
    ASSERT_FALSE(rows.ok()) << c.file;
    EXPECT_TRUE(rows.error().is(errWorkbookLimit)) << c.file;
    EXPECT_NE(rows.error().text().find(c.why), std::string::npos) << c.file << ": " << rows.error().text();
  }

  // The bound on kept cells, and a cancellation that ends the reading between slices.
  const std::string cells = workbookFixture("bomb_cells.xlsx");
  ReadLimits cellLimit;
  cellLimit.maxCells = 100'000;
  auto wb = Workbook::open(cells, cellLimit);
  ASSERT_TRUE(wb.ok());
  auto rows = wb->readSheet(0);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().text().find("too many cells"), std::string::npos) << rows.error().text();

  bool stop = false;
  ReadLimits cancelled;
  cancelled.cancelled = [&] { return stop; };
  auto wc = Workbook::open(cells, cancelled);
  ASSERT_TRUE(wc.ok());
  stop = true;
  auto rc = wc->readSheet(0);
  ASSERT_FALSE(rc.ok());
  EXPECT_TRUE(rc.error().is(errReadCancelled));
}

TEST(NumberFormat, RendersValuesAsTheFormatShowsThem) {
  struct Case {
    const char* value;
    const char* format;
    const char* want;
  } cases[] = {
      {"123", "", "123"},
      {"1.2345678901234E+11", "", "123456789012.34"},
      {"-0.0", "", "0"},
      {"1E-3", "", "0.001"},
      {"123", "000000", "000123"},
      {"0.5", "#.00", ".50"},
      {"2.5", "0", "3"},
      {"-1234.5", "#,##0.00", "-1,234.50"},
      {"-5", "0;(0)", "(5)"},
      {"0", "0.00;-0.00;\"zero\"", "zero"},
      {"12", "\"No. \"0", "No. 12"},
      {"31160.75", "yyyy-mm-dd", "1985-04-23"},
      {"31160.9999999", "d-mmm-yy", "1985-04-24"},  // rounded to whole seconds first
      {"1", "mm-dd-yy", "1900-01-01"},
      {"61", "mm-dd-yy", "1900-03-01"},
      {"0.75", "h:mm", "18:00:00"},
      {"99999999", "yyyy-mm-dd", "99999999"},  // past the year 9999: the number
      {"1.5", "0.00E+00", "1.5"},
      {"7", "@", "7"},
      {"abc", "0", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderNumber(c.value, c.format, false), c.want) << c.value << " " << c.format;
  }
  EXPECT_EQ(renderNumber("0", "yyyy-mm-dd", true), "1904-01-01");
}

}  // namespace
}  // namespace tovana::xlsx
