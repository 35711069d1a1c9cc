// Reads an XLSX workbook held in memory: its sheets in workbook order and the rows of a sheet as
// text, each cell rendered under its number format. Input is untrusted: inflated bytes, entries,
// rows, columns, cells, shared strings, every accumulated text, every XML token and the nesting
// depth are bounded while reading, so memory stays bounded and time linear; a DOCTYPE is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "xlsx/read_limits.h"

namespace tovana::xlsx {

// Text kept in fixed-size blocks: appending never moves what is held (no growth copies), and a
// piece never spans two blocks. Offsets are global (block * kBlockBytes + position).
class TextBlocks {
 public:
  static constexpr size_t kBlockBytes = 1u << 20;
  // Appends s (at most kBlockBytes) and returns its offset.
  uint32_t append(std::string_view s);
  std::string_view view(uint32_t offset, uint32_t length) const {
    return std::string_view(blocks_[offset / kBlockBytes]).substr(offset % kBlockBytes, length);
  }
  // Bytes reserved so far.
  uint64_t reserved() const { return static_cast<uint64_t>(blocks_.size()) * kBlockBytes; }

 private:
  std::vector<std::string> blocks_;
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
  TextBlocks text_;
  std::deque<Cell> cells_;
  std::deque<Row> rows_;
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
