// Reading one row of an uploaded voter list: header texts matched to the voter columns, the cells
// of a row turned into a cleaned VoterInput, ages, and dates in the written forms people use or as
// spreadsheet serial numbers. Pure: no database, no state between rows.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "domain/voters.h"

namespace tovana::domain {

// Trimmed, "_", " " and "-" removed, lower case: "Reg_Date " -> "regdate".
std::string normalizeHeader(std::string_view text);

// Normalised header text -> column position (0-based); of two equal headers the right one wins.
using HeaderMap = std::unordered_map<std::string, size_t>;
HeaderMap buildHeaderMap(const std::vector<std::string_view>& headerCells);

// The normalised header name of a voter column ("doc_type" -> "doctype").
std::string headerKey(const VoterColumn& column);

struct ImportedRow {
  VoterInput input;  // cleaned on success; on failure only what the failure carries (maybe a regnum)
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// The cell position of each voter column (in voterColumns order), kNoColumn where the header
// map does not name it.
inline constexpr size_t kNoColumn = static_cast<size_t>(-1);
using ColumnPositions = std::array<size_t, voterColumns.size()>;
ColumnPositions columnPositions(const HeaderMap& headers);

// Reads one row (cells by column position; a short row has empty cells past its end).
ImportedRow importRow(const std::vector<std::string_view>& cells, const HeaderMap& headers);
ImportedRow importRow(const std::vector<std::string_view>& cells, const ColumnPositions& columns);

// Empty text, or a date "YYYY-MM-DD" from YYYY-MM-DD, M/D/YYYY, MM/DD/YYYY, M/D/YY or a serial day
// number of the 1900 date system; anything else fails with "invalid date".
Result<std::string> normalizeImportDate(std::string_view text);

// A decimal integer with an optional sign, saturated to the 64-bit range; anything else is 0.
int64_t parseImportAge(std::string_view text);

}  // namespace tovana::domain
