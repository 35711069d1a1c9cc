#include "xlsx/writer.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

#include "common/text.h"

namespace tovana::xlsx {

namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

void appendColumnName(std::string& out, uint32_t column) {
  char buf[4];
  int n = 0;
  while (column > 0) {
    uint32_t rem = (column - 1) % 26;
    buf[n++] = static_cast<char>('A' + rem);
    column = (column - 1) / 26;
  }
  while (n > 0) out.push_back(buf[--n]);
}

template <typename T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void appendHexEscape(std::string& out, uint32_t unit) {
  out += fmt::format("_x{:04X}_", unit);
}

bool looksLikeEscape(std::string_view s, size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
}

void appendEscapedAttr(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

size_t cellTextLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

void appendEscapedText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t':
        case '\n': out.push_back(static_cast<char>(b)); break;
        case '_':
          // A literal "_xHHHH_" must not read back as an escape.
          if (looksLikeEscape(s, i)) {
            out += "_x005F_";
          } else {
            out.push_back('_');
          }
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHexEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = 1;
    if (!decodeUtf8(s, i, cp, len)) {
      appendUtf8(out, 0xFFFD);
      i += len;
      continue;
    }
    if (cp == 0xFFFE || cp == 0xFFFF) {
      appendHexEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

SheetWriter::Cell& SheetWriter::cellAt(uint32_t row, uint32_t column) {
  if (!error_ && (row == 0 || row > kMaxSheetRows)) {
    error_ = errorf("sheet \"{}\" would need row {}, past the {} rows a sheet can hold", name_, row, kMaxSheetRows);
  }
  if (!error_ && (column == 0 || column > kMaxSheetColumns)) {
    error_ = errorf("sheet \"{}\" would need column {}, past the {} a sheet can hold", name_, column, kMaxSheetColumns);
  }
  if (rows_.empty() || rows_.back().number != row) {
    if (!rows_.empty() && rows_.back().number > row) sorted_ = false;
    if (!sorted_) {
      for (auto& r : rows_) {
        if (r.number == row) {
          auto it = std::find_if(r.cells.begin(), r.cells.end(), [&](const Cell& c) { return c.column == column; });
          if (it != r.cells.end()) return *it;
          r.cells.push_back({column, Cell::Blank, CellStyle::None, 0, 0});
          return r.cells.back();
        }
      }
    }
    // Rows of one sheet usually have the same cells; sizing a new row like the last one saves the
    // vector's repeated growth on large sheets.
    size_t expect = rows_.empty() ? 0 : rows_.back().cells.size();
    rows_.push_back({row, {}});
    rows_.back().cells.reserve(expect);
  }
  auto& cells = rows_.back().cells;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (it->column == column) return *it;
  }
  cells.push_back({column, Cell::Blank, CellStyle::None, 0, 0});
  return cells.back();
}

void SheetWriter::setText(uint32_t row, uint32_t column, std::string_view text) {
  if (!error_ && text.size() > kMaxCellTextLength && cellTextLength(text) > kMaxCellTextLength) {
    error_ = errorf("a text cell of sheet \"{}\" is longer than {} characters", name_, kMaxCellTextLength);
  }
  uint32_t idx = owner_->intern(text);
  Cell& c = cellAt(row, column);
  c.kind = Cell::Text;
  c.sst = idx;
}

void SheetWriter::setNumber(uint32_t row, uint32_t column, double value) {
  if (!error_ && !std::isfinite(value)) error_ = errorf("sheet \"{}\": a number cell is not finite", name_);
  Cell& c = cellAt(row, column);
  c.kind = Cell::Number;
  c.number = value;
}

void SheetWriter::setInteger(uint32_t row, uint32_t column, int64_t value) {
  setNumber(row, column, static_cast<double>(value));
}

void SheetWriter::setStyle(uint32_t firstRow, uint32_t firstColumn, uint32_t lastRow, uint32_t lastColumn,
                           CellStyle style) {
  for (uint32_t r = firstRow; r <= lastRow; ++r) {
    for (uint32_t c = firstColumn; c <= lastColumn; ++c) cellAt(r, c).style = style;
  }
}

void SheetWriter::setColumnWidth(uint32_t firstColumn, uint32_t lastColumn, double width) {
  widths_.push_back({firstColumn, lastColumn, width});
}

void SheetWriter::freezeRows(uint32_t rows) { frozenRows_ = rows; }

WorkbookWriter::WorkbookWriter() { addSheet("Sheet1"); }
WorkbookWriter::~WorkbookWriter() = default;

SheetWriter& WorkbookWriter::addSheet(std::string name) {
  sheets_.push_back(std::unique_ptr<SheetWriter>(new SheetWriter(this, std::move(name))));
  return *sheets_.back();
}

uint32_t WorkbookWriter::intern(std::string_view text) {
  auto it = stringIndex_.find(text);
  if (it != stringIndex_.end()) return it->second;
  auto idx = static_cast<uint32_t>(strings_.size());
  strings_.emplace_back(text);
  stringIndex_.emplace(strings_.back(), idx);
  return idx;
}

namespace {

void appendTextElement(std::string& out, std::string_view text) {
  bool preserve = !text.empty() && (isUnicodeSpace(static_cast<unsigned char>(text.front())) ||
                                    isUnicodeSpace(static_cast<unsigned char>(text.back())));
  out += preserve ? "<t xml:space=\"preserve\">" : "<t>";
  appendEscapedText(out, text);
  out += "</t>";
}

std::string sheetXml(const std::vector<SheetWriter::Row>& rows, bool selected, uint32_t frozen,
                     const std::string& colsXml) {
  size_t cells = 0;
  for (const auto& row : rows) cells += row.cells.size();
  std::string out;
  // About 30 bytes a cell ("<c r=\"AB123456\" t=\"s\"><v>123456</v></c>"), so the text is built
  // in one allocation for typical sheets.
  out.reserve(1024 + colsXml.size() + rows.size() * 24 + cells * 32);
  out += kXmlHead;
  out += fmt::format("<worksheet xmlns=\"{}\" xmlns:r=\"{}\">", kMainNs, kRelNs);
  out += "<sheetViews><sheetView workbookViewId=\"0\"";
  if (selected) out += " tabSelected=\"1\"";
  if (frozen > 0) {
    std::string cell = "A";
    appendNumber(cell, frozen + 1);
    out += fmt::format("><pane ySplit=\"{}\" topLeftCell=\"{}\" activePane=\"bottomLeft\" state=\"frozen\"/>"
                       "<selection pane=\"bottomLeft\" activeCell=\"{}\" sqref=\"{}\"/></sheetView>",
                       frozen, cell, cell, cell);
  } else {
    out += "/>";
  }
  out += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  out += colsXml;
  if (rows.empty()) {
    out += "<sheetData/>";
  } else {
    out += "<sheetData>";
    for (const auto& row : rows) {
      char digits[16];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row.number);
      std::string_view rowNumber(digits, static_cast<size_t>(end - digits));
      out += "<row r=\"";
      out += rowNumber;
      out += "\">";
      for (const auto& c : row.cells) {
        out += "<c r=\"";
        appendColumnName(out, c.column);
        out += rowNumber;
        out += '"';
        if (c.style != CellStyle::None) {
          out += " s=\"";
          appendNumber(out, static_cast<int>(c.style));
          out += '"';
        }
        if (c.kind == SheetWriter::Cell::Blank) {
          out += "/>";
          continue;
        }
        if (c.kind == SheetWriter::Cell::Text) {
          out += " t=\"s\"><v>";
          appendNumber(out, c.sst);
        } else {
          out += "><v>";
          double v = c.number;
          if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
            appendNumber(out, static_cast<int64_t>(v));
          } else {
            appendNumber(out, v);
          }
        }
        out += "</v></c>";
      }
      out += "</row>";
    }
    out += "</sheetData>";
  }
  out += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";
  out += "</worksheet>";
  return out;
}

const char* kStylesXml =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF123D55\"/><bgColor indexed=\"64\"/></patternFill></fill>"
    "</fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// Owns the parts' bytes until the archive is closed (libzip reads them only then).
class ZipBuilder {
 public:
  ZipBuilder() {
    zip_error_init(&err_);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err_);
    if (src_ == nullptr) return;
    zip_source_keep(src_);
    za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err_);
  }
  ~ZipBuilder() {
    if (za_ != nullptr) zip_discard(za_);
    if (src_ != nullptr) zip_source_free(src_);
    zip_error_fini(&err_);
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  Status add(const char* name, std::string data, int level) {
    if (za_ == nullptr) return Error("cannot create the workbook archive");
    parts_.push_back(std::move(data));
    const std::string& d = parts_.back();
    zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
    if (s == nullptr) return errorf("cannot add {} to the workbook: {}", name, zip_strerror(za_));
    zip_int64_t idx = zip_file_add(za_, name, s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      return errorf("cannot add {} to the workbook: {}", name, zip_strerror(za_));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level)) != 0) {
      return errorf("cannot compress {}: {}", name, zip_strerror(za_));
    }
    return {};
  }

  Result<std::string> finish() {
    if (za_ == nullptr) return Error("cannot create the workbook archive");
    if (zip_close(za_) != 0) {
      std::string why = zip_strerror(za_);
      return errorf("cannot write the workbook: {}", why);
    }
    za_ = nullptr;
    parts_.clear();
    if (zip_source_open(src_) != 0) return Error("cannot read the written workbook");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      zip_source_close(src_);
      return Error("cannot read the written workbook");
    }
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Error("cannot read the written workbook");
    return out;
  }

 private:
  zip_error_t err_;
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::deque<std::string> parts_;
};

}  // namespace

Result<std::string> WorkbookWriter::save() {
  if (error_) return *error_;
  for (auto& s : sheets_) {
    if (s->error_) return *s->error_;
  }

  ZipBuilder zip;
  std::string types = kXmlHead;
  types +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
  for (size_t i = 0; i < sheets_.size(); ++i) {
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i + 1);
  }
  types += "</Types>";
  TOVANA_TRY(zip.add("[Content_Types].xml", std::move(types), 6));

  TOVANA_TRY(zip.add("_rels/.rels",
                     std::string(kXmlHead) +
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
                         "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
                         "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
                         "</Relationships>",
                     6));

  std::string core = kXmlHead;
  core +=
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>";
  appendEscapedText(core, props_.creator);
  core += "</dc:creator></cp:coreProperties>";
  TOVANA_TRY(zip.add("docProps/core.xml", std::move(core), 6));
  std::string app = kXmlHead;
  app += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\"><Application>";
  appendEscapedText(app, props_.application);
  app += "</Application></Properties>";
  TOVANA_TRY(zip.add("docProps/app.xml", std::move(app), 6));

  std::string wb = kXmlHead;
  wb += fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView activeTab=\"{}\"/></bookViews><sheets>",
                    kMainNs, kRelNs, active_ < sheets_.size() ? active_ : 0);
  std::string wbRels = kXmlHead;
  wbRels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 0; i < sheets_.size(); ++i) {
    wb += "<sheet name=\"";
    appendEscapedAttr(wb, sheets_[i]->name());
    wb += fmt::format("\" sheetId=\"{}\" r:id=\"rId{}\"/>", i + 1, i + 1);
    wbRels += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
        i + 1, i + 1);
  }
  wb += "</sheets></workbook>";
  size_t n = sheets_.size();
  wbRels += fmt::format(
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>",
      n + 1, n + 2);
  TOVANA_TRY(zip.add("xl/workbook.xml", std::move(wb), 6));
  TOVANA_TRY(zip.add("xl/_rels/workbook.xml.rels", std::move(wbRels), 6));
  TOVANA_TRY(zip.add("xl/styles.xml", std::string(kXmlHead) + kStylesXml, 6));

  // "count" is the number of text cells that refer to the table; "uniqueCount" its length.
  uint64_t references = 0;
  for (size_t i = 0; i < sheets_.size(); ++i) {
    SheetWriter& s = *sheets_[i];
    for (const auto& r : s.rows_) {
      for (const auto& c : r.cells) references += c.kind == SheetWriter::Cell::Text ? 1 : 0;
    }
    if (!s.sorted_) {
      std::sort(s.rows_.begin(), s.rows_.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    }
    for (auto& r : s.rows_) {
      if (!std::is_sorted(r.cells.begin(), r.cells.end(), [](const auto& a, const auto& b) { return a.column < b.column; })) {
        std::sort(r.cells.begin(), r.cells.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
      }
    }
    std::string cols;
    if (!s.widths_.empty()) {
      cols = "<cols>";
      for (const auto& w : s.widths_) {
        cols += fmt::format("<col min=\"{}\" max=\"{}\" width=\"{}\" customWidth=\"1\"/>", w.first, w.last, w.width);
      }
      cols += "</cols>";
    }
    std::string xml = sheetXml(s.rows_, i == active_, s.frozenRows_, cols);
    // Large sheets favour speed over the last few percent of size.
    int level = xml.size() > (1u << 20) ? 1 : 6;
    TOVANA_TRY(zip.add(fmt::format("xl/worksheets/sheet{}.xml", i + 1).c_str(), std::move(xml), level));
  }

  std::string sst = kXmlHead;
  size_t approx = 0;
  for (const auto& t : strings_) approx += t.size() + 16;
  sst.reserve(sst.size() + approx + 128);
  sst += fmt::format("<sst xmlns=\"{}\" count=\"{}\" uniqueCount=\"{}\">", kMainNs, references, strings_.size());
  for (const auto& t : strings_) {
    sst += "<si>";
    appendTextElement(sst, t);
    sst += "</si>";
  }
  sst += "</sst>";
  int level = sst.size() > (1u << 20) ? 1 : 6;
  TOVANA_TRY(zip.add("xl/sharedStrings.xml", std::move(sst), level));
  return zip.finish();
}

}  // namespace tovana::xlsx
