// Reads an XLSX workbook held in memory: its sheets in workbook order and the rows of a sheet as
// text, each cell rendered under its number format. Input is untrusted: inflated bytes, entries,
// rows, columns and shared strings are bounded while reading, and a DOCTYPE is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tovana::xlsx {

extern const Sentinel errInvalidWorkbook;  // "invalid workbook": not a readable package or sheet
extern const Sentinel errWorkbookLimit;    // past a reading limit, or declares entities (text "invalid workbook: ...")

struct ReadLimits {
  uint64_t maxInflatedBytes = 1ull << 30;     // all entries together, as actually inflated
  uint64_t maxPartBytes = 64ull << 20;        // one non-sheet part (workbook, styles, relationships)
  uint64_t maxSharedStringBytes = 256ull << 20;
  uint64_t maxSharedStrings = 4'000'000;
  uint64_t maxStoredBytes = 512ull << 20;     // text and cell index kept for one sheet
  uint32_t maxEntries = 10'000;
  uint32_t maxRows = 1'048'576;
  uint32_t maxColumns = 16'384;
};

struct SheetInfo {
  std::string name;
  std::string target;  // part name inside the package, such as "xl/worksheets/sheet1.xml"
  bool hidden = false;
};

// The rows of one sheet, held sparse: only rows with at least one stored cell, each with its own
// sheet row number (1-based), cells in column order with their column index (0-based).
class SheetRows {
 public:
  struct Cell {
    uint32_t column;
    uint32_t offset;
    uint32_t length;
  };
  struct Row {
    uint32_t number;
    uint32_t firstCell;
    uint32_t cellCount;
  };

  size_t size() const { return rows_.size(); }
  uint32_t rowNumber(size_t i) const { return rows_[i].number; }
  // Cells of stored row i as dense texts by column, trailing blank cells left off.
  std::vector<std::string_view> denseRow(size_t i) const;
  // The row number of the last row that has a non-blank cell (0 when none).
  uint32_t lastRowNumber() const;

 private:
  friend class SheetParser;
  std::string text_;
  std::vector<Cell> cells_;
  std::vector<Row> rows_;
};

class Workbook {
 public:
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // Opens the package from bytes that must stay alive and unchanged while the workbook is used.
  static Result<Workbook> open(std::string_view bytes, const ReadLimits& limits = {});

  const std::vector<SheetInfo>& sheets() const;
  Result<SheetRows> readSheet(size_t index);

  struct Impl;

 private:
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Replaces "_xHHHH_" escapes (UTF-16 code units written in hex) by their characters.
std::string decodeEscapes(std::string_view s);

}  // namespace tovana::xlsx
