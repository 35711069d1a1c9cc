// Builds an XLSX workbook in memory and writes it to a byte buffer, never to a file: text and
// number cells, one header style (bold white on navy), column widths, a frozen top row and the
// active sheet. Text is escaped for XML, control characters as "_xHHHH_".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "xlsx/zip_builder.h"

namespace tovana::xlsx {

inline constexpr uint32_t kMaxSheetRows = 1'048'576;
inline constexpr uint32_t kMaxSheetColumns = 16'384;
inline constexpr size_t kMaxCellTextLength = 32'767;  // UTF-16 code units, as spreadsheet programs count
// The length of UTF-8 text as spreadsheet programs count it (UTF-16 code units).
size_t cellTextLength(std::string_view text);

// Cell styles the writer knows: none, and the header style.
enum class CellStyle : uint8_t { None = 0, Header = 1 };

class WorkbookWriter;

class SheetWriter {
 public:
  // Rows and columns are 1-based. A later write to the same cell replaces the earlier one.
  void setText(uint32_t row, uint32_t column, std::string_view text);
  void setNumber(uint32_t row, uint32_t column, double value);
  void setInteger(uint32_t row, uint32_t column, int64_t value);
  void setStyle(uint32_t firstRow, uint32_t firstColumn, uint32_t lastRow, uint32_t lastColumn, CellStyle style);
  void setColumnWidth(uint32_t firstColumn, uint32_t lastColumn, double width);
  // Keeps the top `rows` rows in view (a frozen pane, not a split).
  void freezeRows(uint32_t rows);
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

  // Whole rows written in order below the cells set one by one, each straight into the sheet's
  // text: a large sheet keeps no object per cell. Cells go from column A on, one per add call; no
  // cell may be set one by one once rows are streamed.
  void beginRow(uint32_t row);
  void addText(std::string_view text);
  void addNumber(double value);
  void addInteger(int64_t value) { addNumber(static_cast<double>(value)); }
  // Room for about `bytes` of streamed rows' text (the rows are deflated every few MiB, so at
  // most that much is ever held).
  void reserveStreamed(size_t bytes);

  struct Cell {
    uint32_t column;
    enum Kind : uint8_t { Blank, Text, Number } kind;
    CellStyle style;
    uint32_t sst;  // shared-string index for text
    double number;
  };
  struct Row {
    uint32_t number;
    std::vector<Cell> cells;
  };

 private:
  friend class WorkbookWriter;
  SheetWriter(WorkbookWriter* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  Cell& cellAt(uint32_t row, uint32_t column);
  bool streamCell();
  void endStreamedRow();

  WorkbookWriter* owner_;
  std::string name_;
  std::vector<Row> rows_;
  bool sorted_ = true;
  struct Width {
    uint32_t first, last;
    double width;
  };
  std::vector<Width> widths_;
  uint32_t frozenRows_ = 0;
  std::string streamed_;  // the streamed rows' XML not yet deflated
  DeflatedText packed_;   // the streamed rows' XML before it, deflated
  uint32_t streamRow_ = 0;  // the last streamed row, 0 before the first
  bool rowOpen_ = false;
  uint32_t streamColumn_ = 0;
  char streamDigits_[12];
  uint8_t streamDigitCount_ = 0;
  uint64_t streamedTexts_ = 0;
  std::string sheetHead_, sheetTail_;  // what surrounds the streamed rows once saved
  std::optional<Error> error_;
};

struct DocumentProperties {
  std::string creator = "Tovana Desktop";
  std::string application = "Tovana Desktop";
};

class WorkbookWriter {
 public:
  // A new workbook with one sheet named "Sheet1".
  WorkbookWriter();
  ~WorkbookWriter();
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  SheetWriter& sheet(size_t index) { return *sheets_.at(index); }
  size_t sheetCount() const { return sheets_.size(); }
  SheetWriter& addSheet(std::string name);
  void setActiveSheet(size_t index) { active_ = index; }
  DocumentProperties& properties() { return props_; }
  // Room for about `count` distinct texts, so a large sheet does not grow the table step by step.
  void reserveStrings(size_t count);

  // The whole package. Fails when a cell or sheet is beyond what spreadsheet programs open.
  Result<std::string> save();

 private:
  friend class SheetWriter;
  uint32_t intern(std::string_view text);

  std::vector<std::unique_ptr<SheetWriter>> sheets_;
  size_t active_ = 0;
  DocumentProperties props_;
  // Distinct texts in one arena, found through an open-addressing table: a lookup mostly touches
  // one slot, and no text is stored twice.
  struct StringSpan {
    size_t offset;
    uint32_t size;
    uint32_t hash;
  };
  std::string_view stringAt(uint32_t index) const {
    const StringSpan& s = spans_[index];
    return std::string_view(arena_).substr(s.offset, s.size);
  }
  void growStringSlots(size_t slots);
  std::string arena_;
  std::vector<StringSpan> spans_;
  std::vector<uint64_t> slots_;  // the text's hash above its index + 1; 0 for an empty slot
  std::optional<Error> error_;
};

// Text escaped for XML element content: &, <, > as entities; characters that XML cannot carry,
// carriage returns, and text that looks like an escape as "_xHHHH_".
void appendEscapedText(std::string& out, std::string_view text);

}  // namespace tovana::xlsx
