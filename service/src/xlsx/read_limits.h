// What reading an untrusted workbook may cost (inflated bytes, entries, rows, cells, texts, XML
// tokens and nesting), how the caller cancels it, and the failures a read ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace tovana::xlsx {

extern const Sentinel errInvalidWorkbook;  // "invalid workbook": not a readable package or sheet
extern const Sentinel errWorkbookLimit;    // past a reading limit, or declares entities (text "invalid workbook: ...")
extern const Sentinel errReadCancelled;    // the caller's cancellation ended the reading


struct ReadLimits {
  uint64_t maxInflatedBytes = 1ull << 30;     // all entries together, as actually inflated
  uint64_t maxPartBytes = 64ull << 20;        // one non-sheet part (workbook, styles, relationships)
  uint64_t maxSharedStringBytes = 256ull << 20;  // the shared-strings part as inflated
  uint64_t maxSharedStrings = 2'000'000;
  uint64_t maxSharedTextBytes = 48ull << 20;  // shared-string text kept
  uint64_t maxStoredBytes = 96ull << 20;      // text and cell index kept for one sheet
  // Non-empty cells and rows kept for one sheet. With what an import holds per row besides, these
  // keep the largest accepted sheet (about 238,000 rows of 21 filled columns) within the service's
  // memory budget.
  uint64_t maxCells = 5'000'000;
  uint32_t maxStoredRows = 500'000;
  // One accumulated text: a cell's value or inline string, a shared-string item, a formula's
  // cached text. A cell holds at most 32,767 characters; escapes ("_xHHHH_") take 7 bytes each.
  uint32_t maxTextBytes = 256 * 1024;
  // One XML token the parser must hold whole: a tag with its attributes, a comment.
  uint32_t maxTokenBytes = 256 * 1024;
  uint32_t maxDepth = 256;
  uint32_t maxEntries = 10'000;
  uint32_t maxRows = 1'048'576;
  uint32_t maxColumns = 16'384;
  // Looked at between slices of input; true ends the reading with errReadCancelled.
  std::function<bool()> cancelled;
};

// "invalid workbook: <why>" (errInvalidWorkbook).
Error invalidWorkbook(std::string_view why);
// Refusals of input that is too large or declares entities (zip bombs, billion laughs):
// "invalid workbook: <why>" (errWorkbookLimit).
Error beyondReadLimit(std::string_view why);

}  // namespace tovana::xlsx
