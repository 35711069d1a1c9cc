/*
 * Builds an XLSX package in memory and returns it from save(). A SheetWriter takes cells in one of
 * two ways. Cells set by position are kept as rows and sorted at save. Rows streamed in order are
 * written directly as XML text, which is deflated in chunks as it grows. Every text cell goes
 * through WorkbookWriter::intern, a hash table over one text arena, so each distinct text is
 * stored once in the shared-string table. Each setter records only the first error on its sheet
 * and keeps going, and save() reports that error instead of writing. Cells must be set before any
 * row is streamed, and streamed rows must rise above every row already used.
 */
#include "xlsx/writer.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace tovana::xlsx {

namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Bijective base 26, so 1 is "A", 26 is "Z" and 27 is "AA". For 28: rem = 27 % 26 = 1 gives 'B',
// then column = 1, rem = 0 gives 'A', and the letters are reversed into "AB". Column 0 appends
// nothing.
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
  // The error code is not checked; 32 bytes hold any int64 or any shortest double form.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// A number cell's value: integers without a fraction, others in their shortest exact form.
void appendNumberValue(std::string& out, double v) {
  // Whole values below 2^53 in magnitude are printed through int64, so 1e15 is written as
  // "1000000000000000" rather than the shortest double form "1e+15", and -0.0 becomes "0".
  if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
    appendNumber(out, static_cast<int64_t>(v));
  } else {
    appendNumber(out, v);
  }
}

void appendHexEscape(std::string& out, uint32_t unit) {
  // For example unit 0x1F becomes "_x001F_", which the reader's decodeEscapes turns back into the
  // character.
  out += fmt::format("_x{:04X}_", unit);
}

bool looksLikeEscape(std::string_view s, size_t i) {
  // Matches exactly seven bytes: '_', 'x', four hex digits of either case, '_'.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
}

void appendEscapedAttr(std::string& out, std::string_view s) {
  // Covers only the XML markup characters; control bytes pass through unchanged here.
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

// Counts UTF-16 code units from the UTF-8 lead bytes alone: a four-byte sequence is a surrogate
// pair and counts 2, every other sequence counts 1. For "a€😀" that gives 1 + 1 + 2 = 4.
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

// Writes text for an XML element. Tab and newline stay literal. Other control bytes, DEL, U+FFFE
// and U+FFFF become "_xHHHH_" escapes. Undecodable bytes become U+FFFD, and all other UTF-8 is
// copied as is.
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
            // Only the underscore is replaced, and the rest follows unchanged. So "_x0041_"
            // becomes "_x005F_x0041_", which decodes back to the literal "_x0041_".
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
    // A bad sequence is replaced by one U+FFFD, and the loop skips len bytes, which is 1 unless
    // decodeUtf8 sets it otherwise.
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
  // Each check runs only while no error is held, so the first error wins. A cell is still returned
  // after an error so the caller can write into it, and save() then refuses the workbook.
  if (!error_ && streamRow_ != 0) error_ = errorf("sheet \"{}\": a cell was set after rows were streamed", name_);
  if (!error_ && (row == 0 || row > kMaxSheetRows)) {
    error_ = errorf("sheet \"{}\" would need row {}, past the {} rows a sheet can hold", name_, row, kMaxSheetRows);
  }
  if (!error_ && (column == 0 || column > kMaxSheetColumns)) {
    error_ = errorf("sheet \"{}\" would need column {}, past the {} a sheet can hold", name_, column, kMaxSheetColumns);
  }
  // Fast path: the same row as the last call goes straight to the reverse column search below.
  // Once a lower row number is seen, sorted_ stays false, and each new row number is first looked
  // up among all rows, so a row is never stored twice. save() then sorts the rows.
  if (rows_.empty() || rows_.back().number != row) {
    if (!rows_.empty() && rows_.back().number > row) sorted_ = false;
    if (!sorted_) {
      for (auto& r : rows_) {
        if (r.number == row) {
          auto it = std::find_if(r.cells.begin(), r.cells.end(), [&](const Cell& c) { return c.column == column; });
          if (it != r.cells.end()) return *it;
          // Appended out of column order; save() sorts a row's cells when they are not ascending.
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
  // Searches backwards because the column just set is usually the last one. A repeated (row,
  // column) returns the same cell, so the later value overwrites the earlier one.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (it->column == column) return *it;
  }
  cells.push_back({column, Cell::Blank, CellStyle::None, 0, 0});
  return cells.back();
}

void SheetWriter::setText(uint32_t row, uint32_t column, std::string_view text) {
  // UTF-8 never has fewer bytes than UTF-16 code units, so the exact count is only needed when the
  // byte size is already over the limit.
  if (!error_ && text.size() > kMaxCellTextLength && cellTextLength(text) > kMaxCellTextLength) {
    error_ = errorf("a text cell of sheet \"{}\" is longer than {} characters", name_, kMaxCellTextLength);
  }
  // The text is interned even when an error is recorded.
  uint32_t idx = owner_->intern(text);
  Cell& c = cellAt(row, column);
  c.kind = Cell::Text;
  c.sst = idx;
}

void SheetWriter::setNumber(uint32_t row, uint32_t column, double value) {
  // The non-finite value is still stored; save() refuses because of the recorded error.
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
  // Both ranges are inclusive, and every cell in them is created as a blank cell if missing. An
  // empty range (first > last) does nothing.
  for (uint32_t r = firstRow; r <= lastRow; ++r) {
    for (uint32_t c = firstColumn; c <= lastColumn; ++c) cellAt(r, c).style = style;
  }
}

void SheetWriter::setColumnWidth(uint32_t firstColumn, uint32_t lastColumn, double width) {
  // Kept in call order and written unchanged as one <col> element each.
  widths_.push_back({firstColumn, lastColumn, width});
}

void SheetWriter::freezeRows(uint32_t rows) { frozenRows_ = rows; }

void SheetWriter::beginRow(uint32_t row) {
  // Starting a row closes the previous one, so callers need not end rows explicitly.
  if (rowOpen_) endStreamedRow();
  // streamRow_ is 0 until the first row is streamed, since valid rows start at 1. The first
  // streamed row must then lie above the highest row set by position. For example, after cells in
  // rows 1 to 3, beginRow(4) is accepted and beginRow(3) records an error.
  uint32_t above = streamRow_;
  if (above == 0) {
    for (const auto& r : rows_) above = std::max(above, r.number);
  }
  if (!error_ && (row == 0 || row > kMaxSheetRows)) {
    error_ = errorf("sheet \"{}\" would need row {}, past the {} rows a sheet can hold", name_, row, kMaxSheetRows);
  }
  if (!error_ && row <= above) error_ = errorf("sheet \"{}\": row {} was streamed out of order", name_, row);
  streamRow_ = row;
  rowOpen_ = true;
  streamColumn_ = 0;
  // The row digits are kept so that each cell reference (such as "B4") can reuse them without
  // reformatting.
  auto [end, ec] = std::to_chars(streamDigits_, streamDigits_ + sizeof streamDigits_, row);
  streamDigitCount_ = static_cast<uint8_t>(end - streamDigits_);
  streamed_ += "<row r=\"";
  streamed_.append(streamDigits_, streamDigitCount_);
  streamed_ += "\">";
}

// Columns are numbered consecutively from 1 within the row, with no gaps. The "<c" tag is left
// open for the caller to finish. Once any error is held, this writes nothing and returns false.
bool SheetWriter::streamCell() {
  if (!error_ && !rowOpen_) error_ = errorf("sheet \"{}\": a cell was streamed outside a row", name_);
  if (!error_ && streamColumn_ >= kMaxSheetColumns) {
    error_ = errorf("sheet \"{}\" would need column {}, past the {} a sheet can hold", name_, streamColumn_ + 1,
                    kMaxSheetColumns);
  }
  if (error_) return false;
  ++streamColumn_;
  streamed_ += "<c r=\"";
  appendColumnName(streamed_, streamColumn_);
  streamed_.append(streamDigits_, streamDigitCount_);
  streamed_ += '"';
  return true;
}

void SheetWriter::addText(std::string_view text) {
  if (!error_ && text.size() > kMaxCellTextLength && cellTextLength(text) > kMaxCellTextLength) {
    error_ = errorf("a text cell of sheet \"{}\" is longer than {} characters", name_, kMaxCellTextLength);
  }
  if (!streamCell()) return;
  streamed_ += " t=\"s\"><v>";
  // A streamed text is interned like a set one, and only its table index is written.
  appendNumber(streamed_, owner_->intern(text));
  streamed_ += "</v></c>";
  // Counted so that save() can give the shared-string table its total reference count.
  ++streamedTexts_;
}

void SheetWriter::addNumber(double value) {
  if (!error_ && !std::isfinite(value)) error_ = errorf("sheet \"{}\": a number cell is not finite", name_);
  if (!streamCell()) return;
  streamed_ += "><v>";
  appendNumberValue(streamed_, value);
  streamed_ += "</v></c>";
}

namespace {

// Streamed rows are deflated whenever this much of their text is held, so that a large sheet
// keeps its rows compressed (at the level large sheets get).
constexpr size_t kStreamedPackSize = size_t{8} << 20;
// A zlib-style deflate level, 1 being the fastest.
constexpr int kLargePartLevel = 1;

}  // namespace

void SheetWriter::reserveStreamed(size_t bytes) {
  // The text is packed at the first row end past kStreamedPackSize, so it exceeds that size only
  // by the last row. The cap stops a large hint from reserving more than that.
  streamed_.reserve(std::min(bytes, kStreamedPackSize + (size_t{64} << 10)));
}

void SheetWriter::endStreamedRow() {
  streamed_ += "</row>";
  rowOpen_ = false;
  // Packing happens only at row ends, so each deflated chunk holds whole rows. The chunk goes into
  // packed_, which save() places between the sheet's head and its remaining streamed text.
  if (streamed_.size() >= kStreamedPackSize) {
    if (Status st = deflateText(packed_, streamed_, kLargePartLevel); !st.ok() && !error_) error_ = st.error();
    // Cleared even when deflating failed; the failure stays recorded in error_.
    streamed_.clear();
  }
}

// The default sheet means sheets_ is never empty; sheets are only added, never removed.
WorkbookWriter::WorkbookWriter() { addSheet("Sheet1"); }
WorkbookWriter::~WorkbookWriter() = default;

SheetWriter& WorkbookWriter::addSheet(std::string name) {
  // Held through unique_ptr so the returned reference stays valid as sheets_ grows.
  sheets_.push_back(std::unique_ptr<SheetWriter>(new SheetWriter(this, std::move(name))));
  return *sheets_.back();
}

namespace {

// Eight bytes a step, then a full avalanche, so that texts differing in one late byte (numbers,
// dates) still spread over the table's low bits.
uint32_t textHash(std::string_view s) {
  // The seed is the FNV-1a offset basis mixed with the length. Eight-byte words are folded in with
  // the FNV prime, and the last 0 to 7 bytes are read into a zeroed word. The final mix is
  // MurmurHash3's 64-bit finalizer, truncated to 32 bits.
  uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h ^= tail;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

}  // namespace

void WorkbookWriter::reserveStrings(size_t count) {
  spans_.reserve(count);
  // The table size is the smallest power of two that is at least 16 and at least twice count; for
  // example, 1000 strings need 2048 slots. The table only grows here, never shrinks.
  size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  if (slots > slots_.size()) growStringSlots(slots);
}

// Rebuilds the open-addressing table with linear probing; slots must be a power of two for the
// mask. A slot holds the hash in its high 32 bits and the string index + 1 in its low 32 bits, so
// 0 marks an empty slot.
void WorkbookWriter::growStringSlots(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < spans_.size(); ++i) {
    size_t at = spans_[i].hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = (uint64_t{spans_[i].hash} << 32) | (i + 1);
  }
}

uint32_t WorkbookWriter::intern(std::string_view text) {
  if (slots_.empty()) growStringSlots(1024);
  const uint32_t h = textHash(text);
  const size_t mask = slots_.size() - 1;
  size_t at = h & mask;
  const uint64_t tag = uint64_t{h} << 32;
  // Slots whose hash differs are skipped without comparing text. Probing stops at the first empty
  // slot, which is where a new string goes.
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    if ((slots_[at] & 0xffffffff00000000ULL) != tag) continue;
    // The cast keeps only the low 32 bits, which hold the index + 1.
    auto idx = static_cast<uint32_t>(slots_[at] - 1);
    if (stringAt(idx) == text) return idx;
  }
  // Indexes follow first-insertion order, which is the order the table is written in save().
  auto idx = static_cast<uint32_t>(spans_.size());
  spans_.push_back({arena_.size(), static_cast<uint32_t>(text.size()), h});
  arena_.append(text);
  slots_[at] = tag | (idx + 1);
  // Keeping the table at most half full guarantees the probe loop always reaches an empty slot.
  if (spans_.size() * 2 > slots_.size()) growStringSlots(slots_.size() * 2);  // at most half full
  return idx;
}

namespace {

void appendTextElement(std::string& out, std::string_view text) {
  // Only the first and last byte are tested, as single bytes.
  bool preserve = !text.empty() && (isUnicodeSpace(static_cast<unsigned char>(text.front())) ||
                                    isUnicodeSpace(static_cast<unsigned char>(text.back())));
  out += preserve ? "<t xml:space=\"preserve\">" : "<t>";
  appendEscapedText(out, text);
  out += "</t>";
}

// The sheet's text up to its streamed rows (`tail` gets what follows them), with the cells set
// one by one in it.
std::string sheetXml(const std::vector<SheetWriter::Row>& rows, bool streamed, bool selected, uint32_t frozen,
                     const std::string& colsXml, std::string& tail) {
  size_t cells = 0;
  // The cell count only sizes the reservation below.
  for (const auto& row : rows) cells += row.cells.size();
  std::string out;
  // About 30 bytes a cell ("<c r=\"AB123456\" t=\"s\"><v>123456</v></c>"), so the text is built
  // in one allocation for typical sheets.
  out.reserve(1024 + colsXml.size() + rows.size() * 24 + cells * 32);
  out += kXmlHead;
  out += fmt::format("<worksheet xmlns=\"{}\" xmlns:r=\"{}\">", kMainNs, kRelNs);
  out += "<sheetViews><sheetView workbookViewId=\"0\"";
  if (selected) out += " tabSelected=\"1\"";
  // For example, frozen = 1 splits below row 1 with top-left cell "A2".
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
  tail.clear();
  // When rows were streamed, "</sheetData>" goes into tail instead, so the packed and streamed
  // rows can sit between head and tail. Set rows come first; beginRow ensures streamed rows are
  // numbered above them.
  if (rows.empty() && !streamed) {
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
        // The style's value is written as an index into cellXfs in kStylesXml. None is left out,
        // which leaves the default format 0.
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
          appendNumberValue(out, c.number);
        }
        out += "</v></c>";
      }
      out += "</row>";
    }
    tail += "</sheetData>";
  }
  tail += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";
  tail += "</worksheet>";
  return out;
}

// Index 0 of cellXfs is the plain default. Index 1 uses font 1 (bold, white) on fill 2 (solid
// colour).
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

}  // namespace

Result<std::string> WorkbookWriter::save() {
  // The workbook's own error is reported first, then the first sheet in order that holds an error.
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
  // Sheet i is given part sheet{i+1}.xml here, in workbook.xml and in its relationships, and all
  // must match.
  for (size_t i = 0; i < sheets_.size(); ++i) {
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i + 1);
  }
  types += "</Types>";
  zip.add("[Content_Types].xml", std::move(types), 6);

  zip.add("_rels/.rels",
          std::string(kXmlHead) +
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
              "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
              "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
              "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
              "</Relationships>",
          6);

  std::string core = kXmlHead;
  core +=
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>";
  appendEscapedText(core, props_.creator);
  core += "</dc:creator></cp:coreProperties>";
  zip.add("docProps/core.xml", std::move(core), 6);
  std::string app = kXmlHead;
  app += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\"><Application>";
  appendEscapedText(app, props_.application);
  app += "</Application></Properties>";
  zip.add("docProps/app.xml", std::move(app), 6);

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
  // Styles and shared strings take ids n+1 and n+2, after the sheets' rId1 to rIdn, so no id
  // repeats.
  wbRels += fmt::format(
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>",
      n + 1, n + 2);
  zip.add("xl/workbook.xml", std::move(wb), 6);
  zip.add("xl/_rels/workbook.xml.rels", std::move(wbRels), 6);
  zip.add("xl/styles.xml", std::string(kXmlHead) + kStylesXml, 6);

  // "count" is the number of text cells that refer to the table; "uniqueCount" its length.
  uint64_t references = 0;
  // This also prepares each sheet: sorting rows and cells, closing an open streamed row, and
  // building head and tail.
  for (size_t i = 0; i < sheets_.size(); ++i) {
    SheetWriter& s = *sheets_[i];
    for (const auto& r : s.rows_) {
      for (const auto& c : r.cells) references += c.kind == SheetWriter::Cell::Text ? 1 : 0;
    }
    references += s.streamedTexts_;
    if (!s.sorted_) {
      // Row numbers are unique (cellAt merges repeats), so an unstable sort gives one fixed order.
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
    s.sheetTail_.clear();
    // A row still open from streaming gets its "</row>" here. That can trigger a final pack, so
    // the error is checked again.
    if (s.rowOpen_) s.endStreamedRow();
    if (s.error_) return *s.error_;
    // streamRow_ != 0 tells sheetXml that rows were streamed, even when no cell was set by
    // position.
    s.sheetHead_ = sheetXml(s.rows_, s.streamRow_ != 0, i == active_, s.frozenRows_, cols, s.sheetTail_);
    size_t size = s.sheetHead_.size() + s.packed_.size + s.streamed_.size() + s.sheetTail_.size();
    // Large sheets favour speed over the last few percent of size.
    int level = size > (1u << 20) ? kLargePartLevel : 6;
    // The pieces follow the sheet's text order: head, deflated chunks, the streamed text not yet
    // packed, then the tail.
    zip.addAround(fmt::format("xl/worksheets/sheet{}.xml", i + 1), {s.sheetHead_}, s.packed_,
                  {s.streamed_, s.sheetTail_}, level);
  }

  // The shared strings are written as they are compressed: their text, where control characters
  // take six bytes each, can be many times the texts' own size.
  size_t approx = 0;
  // Sixteen bytes is the size of "<si><t></t></si>". The estimate only chooses the compression
  // level.
  for (const auto& t : spans_) approx += t.size + 16;
  zip.addGenerated(
      "xl/sharedStrings.xml",
      [this, references, next = uint32_t{0}, started = false](std::string& out) mutable {
        if (!started) {
          out += kXmlHead;
          out += fmt::format("<sst xmlns=\"{}\" count=\"{}\" uniqueCount=\"{}\">", kMainNs, references, spans_.size());
          started = true;
        }
        // The size is checked before each entry, so one call can run past 16 KiB by up to one
        // entry.
        for (const size_t end = out.size() + 16384; next < spans_.size() && out.size() < end; ++next) {
          out += "<si>";
          appendTextElement(out, stringAt(next));
          out += "</si>";
        }
        if (next < spans_.size()) return true;
        out += "</sst>";
        return false;
      },
      approx > (1u << 20) ? kLargePartLevel : 6);
  return zip.finish();
}

}  // namespace tovana::xlsx
