/*
 * Defines the three failure sentinels and the two helpers that pair a failure text with its
 * sentinel, so callers can tell a limit refusal from malformed input.
 */
#include "xlsx/read_limits.h"

#include <fmt/format.h>

#include <string>

namespace tovana::xlsx {

const Sentinel errInvalidWorkbook{"invalid workbook"};
const Sentinel errWorkbookLimit{"workbook is beyond the reading limits"};
const Sentinel errReadCancelled{"workbook reading was cancelled"};

Error invalidWorkbook(std::string_view why) {
  return Error::withSentinel(errInvalidWorkbook, fmt::format("invalid workbook: {}", why));
}

Error beyondReadLimit(std::string_view why) {
  return Error::withSentinel(errWorkbookLimit, std::string(why)).wrap("invalid workbook");
}

}  // namespace tovana::xlsx
