// Paged listings (the voter list, the audit trail): the page record they answer with, and the
// clamps that turn a requested page and page size into the ones served.
#pragma once

#include <cstdint>
#include <vector>

namespace tovana::domain {

// One page of `T`s with the total over all pages.
template <class T>
struct PageOf {
  std::vector<T> Items;
  int64_t Page = 1;
  int64_t PageSize = 25;
  int64_t Total = 0;
};

// Pages count from 1; page sizes run from 1 to 100 (25 when none is asked for). The offset
// saturates instead of overflowing.
int64_t clampPage(int64_t page);
int64_t clampPageSize(int64_t pageSize);
int64_t pageOffset(int64_t page, int64_t pageSize);

}  // namespace tovana::domain
