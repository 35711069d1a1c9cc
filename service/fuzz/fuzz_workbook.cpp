// The workbook reader on arbitrary package bytes, and the import's row reading on whatever rows
// come out. Limits are lowered so that a run stays within the fuzzer's memory bound; a refusal
// must be one of the reader's two errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "domain/import_rows.h"
#include "xlsx/reader.h"

using namespace tovana;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  xlsx::ReadLimits limits;
  limits.maxInflatedBytes = 64ull << 20;
  limits.maxPartBytes = 8ull << 20;
  limits.maxSharedStringBytes = 8ull << 20;
  limits.maxStoredBytes = 32ull << 20;
  limits.maxRows = 100'000;
  auto wb = xlsx::Workbook::open(bytes, limits);
  if (!wb.ok()) {
    if (!wb.error().is(xlsx::errInvalidWorkbook) && !wb.error().is(xlsx::errWorkbookLimit)) std::abort();
    return 0;
  }
  const size_t sheets = wb->sheets().size();
  for (size_t s = 0; s < sheets && s < 4; s++) {
    auto rows = wb->readSheet(s);
    if (!rows.ok()) {
      if (!rows.error().is(xlsx::errInvalidWorkbook) && !rows.error().is(xlsx::errWorkbookLimit)) std::abort();
      continue;
    }
    if (rows->size() == 0) continue;
    (void)rows->lastRowNumber();
    const auto header = rows->denseRow(0);
    const domain::HeaderMap map = domain::buildHeaderMap(header);
    for (size_t i = 1; i < rows->size() && i < 200; i++) (void)domain::importRow(rows->denseRow(i), map);
  }
  return 0;
}
