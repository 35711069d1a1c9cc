/*
 * Reads a zip workbook package under ReadLimits and turns its sheets into rows of cell text.
 * Workbook::open opens the package and runs Impl::load. load follows the root relationships to the
 * workbook part and lists its sheets, finds the shared-strings and styles parts through the
 * workbook's relationships, and maps each cell style to a format code. readSheet loads the shared
 * strings on first use and keeps them for later sheets. It then streams the sheet part through
 * SheetParser, which stores each non-empty cell's text and column, and each row's range of cells,
 * in SheetRows.
 */
#include "xlsx/reader.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "common/secure_bytes.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "xlsx/number_format.h"
#include "xlsx/package_parts.h"
#include "xlsx/xml_parser.h"
#include "xlsx/zip_package.h"

namespace tovana::xlsx {

// A string that would run past the end of the current block starts a new one, so each string sits
// whole in one block. The offset counts as if every earlier block were full: a string placed after
// 10 bytes in block 1 gets offset kBlockBytes + 10.
uint32_t TextBlocks::append(std::string_view s) {
  if (blocks_.empty() || blocks_.back().size() + s.size() > kBlockBytes) {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlockBytes);
  }
  std::string& b = blocks_.back();
  auto offset = static_cast<uint32_t>((blocks_.size() - 1) * kBlockBytes + b.size());
  b.append(s);
  return offset;
}

namespace {

// Collects the sheet list in workbook order, and the date system.
class WorkbookHandler : public XmlHandler {
 public:
  explicit WorkbookHandler(size_t maxSheets) : maxSheets_(maxSheets) {}
  struct Entry {
    std::string name, rid;
    bool hidden;
  };
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "sheet") {
      const char* n = attr(atts, "name");
      const char* rid = relId(atts);
      const char* state = attr(atts, "state");
      if (n == nullptr || rid == nullptr) {
        failure = invalidWorkbook("a sheet has no name or relationship");
        return;
      }
      // Every sheet needs a part of its own, so there are never more sheets than entries.
      if (tooLong(n) || tooLong(rid) || sheets.size() >= maxSheets_) {
        failure = beyondReadLimit("too many or too long sheet names");
        return;
      }
      // Any state other than "visible", such as "hidden", marks the sheet hidden.
      sheets.push_back({n, rid, state != nullptr && std::string_view(state) != "visible"});
    } else if (name == "workbookPr") {
      const char* d = attr(atts, "date1904");
      date1904 = d != nullptr && (std::string_view(d) == "1" || std::string_view(d) == "true");
    }
  }
  void end(std::string_view) override {}
  std::vector<Entry> sheets;
  bool date1904 = false;

 private:
  size_t maxSheets_;
};

// Collects custom format codes by id, and the format id of each xf in cellXfs order, which is the
// index a cell's s attribute uses. xf elements outside cellXfs are ignored.
class StylesHandler : public XmlHandler {
 public:
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "numFmt") {
      const char* id = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (tooLong(code) || customFormats.size() >= kMaxFormats) {
        failure = beyondReadLimit("too many or too long number formats");
        return;
      }
      // A repeated id keeps the last code, and atoi reads a non-number id as 0.
      if (id != nullptr && code != nullptr) customFormats[std::atoi(id)] = code;
    } else if (name == "cellXfs") {
      inCellXfs = true;
    } else if (name == "xf" && inCellXfs) {
      if (xfFormat.size() >= kMaxFormats) {
        failure = beyondReadLimit("too many cell formats");
        return;
      }
      const char* id = attr(atts, "numFmtId");
      // An xf without numFmtId takes 0, which has no built-in code and so renders as General.
      xfFormat.push_back(id != nullptr ? std::atoi(id) : 0);
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") inCellXfs = false;
  }
  // Spreadsheet programs keep at most 64,000 cell formats.
  static constexpr size_t kMaxFormats = 65'536;
  std::unordered_map<int, std::string> customFormats;
  std::vector<int> xfFormat;
  bool inCellXfs = false;
};

// Shared strings live in text blocks with offsets, like sheet cells.
struct SharedStrings {
  TextBlocks text;
  uint64_t textBytes = 0;
  // One (offset, length) per shared-string item, indexed by the number an 's' cell stores.
  std::deque<std::pair<uint32_t, uint32_t>> spans;
  std::string_view at(size_t i) const { return text.view(spans[i].first, spans[i].second); }
};

class SharedStringsHandler : public XmlHandler {
 public:
  SharedStringsHandler(SharedStrings& out, const ReadLimits& lim) : out_(out), lim_(lim) {}
  // Only t text inside si and outside phonetic runs (rPh) is kept, and the rich-text runs of one
  // item are joined.
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inSi_ = true;
      cur_.clear();
    } else if (name == "rPh") {
      ++inPhonetic_;
    } else if (name == "t" && inSi_ && inPhonetic_ == 0) {
      inT_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "t") {
      inT_ = false;
    } else if (name == "rPh") {
      --inPhonetic_;
    } else if (name == "si") {
      // Every si adds an entry, even one without text, so the numbering matches the cells'
      // indexes. The count limit is checked before the item is added, and the byte limit after
      // escapes are decoded.
      inSi_ = false;
      if (out_.spans.size() >= lim_.maxSharedStrings) {
        failure = beyondReadLimit("too many shared strings");
        return;
      }
      std::string s = decodeEscapes(cur_);
      out_.textBytes += s.size();
      if (out_.textBytes > lim_.maxSharedTextBytes) {
        failure = beyondReadLimit("shared strings too large");
        return;
      }
      uint32_t at = out_.text.append(s);
      out_.spans.emplace_back(at, static_cast<uint32_t>(s.size()));
    }
  }
  void text(std::string_view s) override {
    if (!inT_) return;
    if (cur_.size() + s.size() > lim_.maxTextBytes) {
      failure = beyondReadLimit("a shared string is beyond the size limit");
      return;
    }
    cur_ += s;
  }

 private:
  SharedStrings& out_;
  const ReadLimits& lim_;
  std::string cur_;
  bool inSi_ = false, inT_ = false;
  int inPhonetic_ = 0;
};

// "B12" -> column 1 (0-based). Returns false when the letters are missing or out of range.
bool parseColumn(std::string_view ref, uint32_t& col, uint32_t maxColumns) {
  // "AA7" gives 27, so column 26. Reading stops at the first non-letter. Returning false as soon
  // as the value exceeds maxColumns also keeps c from growing without bound.
  uint64_t c = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + static_cast<uint64_t>(ch - 'A' + 1);
    if (c > maxColumns) return false;
  }
  if (i == 0) return false;
  col = static_cast<uint32_t>(c - 1);
  return true;
}

}  // namespace

// Decodes "_xHHHH_" UTF-16 unit escapes into UTF-8. Text without "_x" is returned at once. An "_x"
// not followed by four hex digits and '_' is copied as it stands.
std::string decodeEscapes(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  auto hexUnit = [&](size_t i, uint32_t& unit) {
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = s[k];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(v);
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t u = 0;
    if (hexUnit(i, u)) {
      uint32_t low = 0;
      if (u >= 0xD800 && u <= 0xDBFF && hexUnit(i + 7, low) && low >= 0xDC00 && low <= 0xDFFF) {
        // A high surrogate followed by a low one makes one code point above 0xFFFF from ten bits
        // of each unit; the pair takes 14 characters.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 14;
        continue;
      }
      // A surrogate without its partner becomes U+FFFD.
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
      appendUtf8(out, u);
      i += 7;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Expands row i into one view per column, up to its last filled column; gaps are empty views.
// Columns ascend within a row, so the last cell holds the highest column. The views point into
// this SheetRows' text and last only as long as it does.
std::vector<std::string_view> SheetRows::denseRow(size_t i) const {
  const Row& r = rows_[i];
  std::vector<std::string_view> out;
  if (r.cellCount == 0) return out;
  const Cell& last = cells_[r.firstCell + r.cellCount - 1];
  out.resize(last.column + 1);
  for (uint32_t k = 0; k < r.cellCount; ++k) {
    const Cell& c = cells_[r.firstCell + k];
    out[c.column] = text_.view(c.offset, c.length);
  }
  return out;
}

// Rows without any stored cell are never kept, so this is the last row that has text, or 0 when
// none has.
uint32_t SheetRows::lastRowNumber() const { return rows_.empty() ? 0 : rows_.back().number; }

// Streams one worksheet into SheetRows, keeping only cells whose text is not empty.
class SheetParser : public XmlHandler {
 public:
  SheetParser(SheetRows& out, const SharedStrings& sst, const std::vector<std::string>& xfCodes,
              bool date1904, const ReadLimits& lim)
      : out_(out), sst_(sst), xfCodes_(xfCodes), date1904_(date1904), lim_(lim) {}

  // Row numbers must rise strictly, and a row without r takes the number after the last. The count
  // is checked against maxRows while it is still 64-bit, before the cast.
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "row") {
      const char* r = attr(atts, "r");
      uint64_t number = lastRow_ + 1;
      if (r != nullptr) {
        auto [p, ec] = std::from_chars(r, r + std::strlen(r), number);
        if (ec != std::errc() || *p != '\0') return fail("bad row number");
      }
      if (number <= lastRow_ || number == 0) return fail("rows out of order");
      if (number > lim_.maxRows) return failLimit("too many rows");
      lastRow_ = static_cast<uint32_t>(number);
      inRow_ = true;
      lastCol_ = -1;
      // This row's cells start here; end("row") counts what finishCell added after this point.
      rowFirst_ = static_cast<uint32_t>(out_.cells_.size());
    } else if (name == "c" && inRow_) {
      inCell_ = true;
      type_ = 'n';
      style_ = 0;
      value_.clear();
      inlineText_.clear();
      hasValue_ = false;
      const char* ref = attr(atts, "r");
      // A cell without r takes the next column. Only the letters of r are read; the row digits are
      // ignored.
      uint32_t col = static_cast<uint32_t>(lastCol_ + 1);
      if (ref != nullptr) {
        if (!parseColumn(ref, col, lim_.maxColumns)) return fail("bad cell reference");
      }
      if (static_cast<int64_t>(col) <= lastCol_) return fail("cells out of order");
      if (col >= lim_.maxColumns) return failLimit("too many columns");
      col_ = col;
      lastCol_ = col;
      if (const char* t = attr(atts, "t")) {
        std::string_view tv(t);
        // "str", a formula's cached text, is kept as 'f'. Unknown types are read as numbers.
        type_ = tv == "s" ? 's' : tv == "inlineStr" ? 'i' : tv == "str" ? 'f' : tv == "b" ? 'b' : tv == "e" ? 'e' : tv == "d" ? 'd' : 'n';
      }
      if (const char* s = attr(atts, "s")) style_ = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    } else if (inCell_ && name == "v") {
      inV_ = true;
      hasValue_ = true;
    } else if (inCell_ && name == "is") {
      inIs_ = true;
      hasValue_ = true;
    } else if (inIs_ && name == "rPh") {
      ++phonetic_;
    } else if (inIs_ && name == "t" && phonetic_ == 0) {
      inT_ = true;
    }
  }

  void end(std::string_view name) override {
    if (name == "v") {
      inV_ = false;
    } else if (name == "t") {
      inT_ = false;
    } else if (name == "rPh" && inIs_) {
      --phonetic_;
    } else if (name == "is") {
      inIs_ = false;
    } else if (name == "c" && inCell_) {
      inCell_ = false;
      finishCell();
    } else if (name == "row" && inRow_) {
      inRow_ = false;
      auto count = static_cast<uint32_t>(out_.cells_.size()) - rowFirst_;
      // A row with no stored cell leaves no trace, and maxStoredRows counts stored rows only.
      if (count == 0) return;
      if (out_.rows_.size() >= lim_.maxStoredRows) return failLimit("too many rows");
      out_.rows_.push_back({lastRow_, rowFirst_, count});
    }
  }

  void text(std::string_view s) override {
    // inT_ is set only inside is and outside rPh, so a t anywhere else adds nothing.
    std::string* into = inV_ ? &value_ : inT_ ? &inlineText_ : nullptr;
    if (into == nullptr) return;
    if (into->size() + s.size() > lim_.maxTextBytes) return failLimit("a cell is beyond the size limit");
    *into += s;
  }

 private:
  void fail(std::string_view why) { failure = invalidWorkbook(why); }
  void failLimit(std::string_view why) { failure = beyondReadLimit(why); }

  void finishCell() {
    if (!hasValue_) return;
    // Inline and formula text keep their spaces, since those are content.
    if (type_ != 'i' && type_ != 'f') {
      // Indexes, numbers and flags may arrive with layout white space around them.
      size_t b = value_.find_first_not_of(" \t\r\n");
      size_t e = value_.find_last_not_of(" \t\r\n");
      if (b == std::string::npos) {
        value_.clear();
      } else {
        value_.erase(e + 1);
        value_.erase(0, b);
      }
    }
    std::string rendered;
    std::string_view textOut;
    switch (type_) {
      case 's': {
        // An index that is missing, not a number or past the table is this cell's problem alone:
        // the cell reads as empty, as spreadsheet programs read it, and the sheet goes on.
        size_t idx = 0;
        auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), idx);
        if (ec == std::errc() && p == value_.data() + value_.size() && idx < sst_.spans.size()) textOut = sst_.at(idx);
        break;
      }
      case 'i':
        rendered = decodeEscapes(inlineText_);
        textOut = rendered;
        break;
      case 'f':
        rendered = decodeEscapes(value_);
        textOut = rendered;
        break;
      case 'b':
        // A flag that is neither true nor false says nothing; it is not taken for false.
        textOut = value_ == "1" || value_ == "true" ? "TRUE" : value_ == "0" || value_ == "false" ? "FALSE" : "";
        break;
      case 'e':
        textOut = value_;
        break;
      case 'd':
        // ISO 8601 text; the calendar date is what a date cell shows here.
        if (value_.size() >= 10 && parseDate(std::string_view(value_).substr(0, 10))) {
          rendered = value_.substr(0, 10);
        } else {
          rendered = value_;
        }
        textOut = rendered;
        break;
      default: {
        // A style past the cellXfs table, or a workbook without styles, renders as General.
        std::string_view code = style_ < xfCodes_.size() ? std::string_view(xfCodes_[style_]) : std::string_view();
        rendered = renderNumber(value_, code, date1904_);
        textOut = rendered;
      }
    }
    // An empty rendering stores nothing, the same as a missing cell.
    if (textOut.empty()) return;
    if (textOut.size() > lim_.maxTextBytes) return failLimit("a cell is beyond the size limit");
    if (out_.cells_.size() >= lim_.maxCells) return failLimit("too many cells");
    // The size check counts the text already reserved, this cell's text and index entry, and the
    // row entries, before anything is appended.
    if (out_.text_.reserved() + textOut.size() + (out_.cells_.size() + 1) * sizeof(SheetRows::Cell) +
            out_.rows_.size() * sizeof(SheetRows::Row) >
        lim_.maxStoredBytes) {
      return failLimit("sheet too large");
    }
    uint32_t at = out_.text_.append(textOut);
    out_.cells_.push_back({col_, at, static_cast<uint32_t>(textOut.size())});
  }

  SheetRows& out_;
  const SharedStrings& sst_;
  const std::vector<std::string>& xfCodes_;
  bool date1904_;
  const ReadLimits& lim_;

  uint32_t lastRow_ = 0;
  int64_t lastCol_ = -1;
  uint32_t rowFirst_ = 0;
  uint32_t col_ = 0;
  bool inRow_ = false, inCell_ = false, inV_ = false, inIs_ = false, inT_ = false, hasValue_ = false;
  int phonetic_ = 0;
  char type_ = 'n';
  uint32_t style_ = 0;
  std::string value_, inlineText_;
};

// State kept between calls: the package, the sheet list from load, the shared strings loaded at
// most once, and one format code per cell style.
struct Workbook::Impl {
  ReadLimits limits;
  ZipPackage package{limits};
  std::vector<SheetInfo> sheets;
  SharedStrings sst;
  bool sstLoaded = false;
  std::string sstPart;
  std::vector<std::string> xfCodes;
  bool date1904 = false;

  Status load() {
    int64_t entries = package.entries();
    if (entries < 0 || static_cast<uint64_t>(entries) > limits.maxEntries) return beyondReadLimit("too many entries");

    // Used when the root relationships part is absent or names no office document.
    std::string workbookPart = "xl/workbook.xml";
    if (package.hasPart("_rels/.rels")) {
      RelsHandler root("", limits.maxEntries);
      TOVANA_TRY(package.parsePart("_rels/.rels", root, limits.maxPartBytes));
      for (const auto& [id, r] : root.rels) {
        if (!r.external && typeEndsWith(r.type, "/officeDocument")) workbookPart = r.target;
      }
    }
    WorkbookHandler wb(limits.maxEntries);
    TOVANA_TRY(package.parsePart(workbookPart, wb, limits.maxPartBytes));
    date1904 = wb.date1904;

    RelsHandler rels(workbookPart, limits.maxEntries + 16);
    std::string relsPart = relsPathFor(workbookPart);
    // The sheets' parts come from this map. Without this part, any listed sheet fails with "a
    // sheet has no part".
    if (package.hasPart(relsPart)) TOVANA_TRY(package.parsePart(relsPart, rels, limits.maxPartBytes));
    std::string stylesPart;
    for (const auto& [id, r] : rels.rels) {
      if (r.external) continue;
      if (typeEndsWith(r.type, "/sharedStrings")) sstPart = r.target;
      if (typeEndsWith(r.type, "/styles")) stylesPart = r.target;
    }
    for (const auto& e : wb.sheets) {
      auto it = rels.rels.find(e.rid);
      if (it == rels.rels.end() || it->second.external) return invalidWorkbook("a sheet has no part");
      sheets.push_back({e.name, it->second.target, e.hidden});
    }
    if (!stylesPart.empty() && package.hasPart(stylesPart)) {
      StylesHandler st;
      TOVANA_TRY(package.parsePart(stylesPart, st, limits.maxPartBytes));
      xfCodes.reserve(st.xfFormat.size());
      for (int id : st.xfFormat) {
        auto it = st.customFormats.find(id);
        // A custom code replaces the built-in code of the same id.
        xfCodes.emplace_back(it != st.customFormats.end() ? std::string_view(it->second) : builtinFormatCode(id));
      }
    }
    return {};
  }

  // Called by every readSheet, but it parses the part only until a load succeeds. A workbook
  // without a shared-strings part gets an empty table, and its 's' cells then read as empty.
  Status loadSharedStrings() {
    if (sstLoaded) return {};
    if (!sstPart.empty() && package.hasPart(sstPart)) {
      SharedStringsHandler h(sst, limits);
      TOVANA_TRY(package.parsePart(sstPart, h, limits.maxSharedStringBytes));
    }
    sstLoaded = true;
    return {};
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;
// Moves are defaulted here, where Impl is a complete type.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

// A Workbook exists only after both the package opens and load succeeds.
Result<Workbook> Workbook::open(std::string_view bytes, const ReadLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  TOVANA_TRY(impl->package.open(bytes));
  TOVANA_TRY(impl->load());
  return Workbook(std::move(impl));
}

const std::vector<SheetInfo>& Workbook::sheets() const { return impl_->sheets; }

Result<SheetRows> Workbook::readSheet(size_t index) {
  if (index >= impl_->sheets.size()) return invalidWorkbook("no such sheet");
  TOVANA_TRY(impl_->loadSharedStrings());
  SheetRows rows;
  SheetParser parser(rows, impl_->sst, impl_->xfCodes, impl_->date1904, impl_->limits);
  // A sheet part may inflate up to the whole-package byte budget, not the smaller per-part one.
  TOVANA_TRY(impl_->package.parsePart(impl_->sheets[index].target, parser, impl_->limits.maxInflatedBytes));
  return rows;
}

}  // namespace tovana::xlsx
