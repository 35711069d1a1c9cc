/*
 * Clamps a requested page and page size, then turns them into a row offset that saturates instead
 * of overflowing.
 */
#include "domain/paging.h"

#include <limits>

namespace tovana::domain {

int64_t clampPage(int64_t page) { return page < 1 ? 1 : page; }

int64_t clampPageSize(int64_t pageSize) {
  if (pageSize < 1) return 25;
  return pageSize > 100 ? 100 : pageSize;
}

int64_t pageOffset(int64_t page, int64_t pageSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t before = clampPage(page) - 1;
  int64_t size = clampPageSize(pageSize);
  // Page 3 with size 0 gives size 25 and offset 2*25 = 50.
  return before > kMax / size ? kMax : before * size;
}

}  // namespace tovana::domain
