/*
 * Replaces the global operator new so that, while counting is on, each request of at least the
 * watch's size adds to a shared count and can raise a shared largest size. watchAllocations resets
 * these atomics and turns counting off, setWatching turns it on or off, and watchedAllocations
 * reads both. Under AddressSanitizer the replacement is left out.
 */
#include "support/alloc_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/sanitizer.h"

namespace tovana::testing {
namespace {

std::atomic<bool> gOn{false};
std::atomic<size_t> gLeast{0}, gCount{0}, gLargest{0};

void note(size_t n) {
  if (!gOn.load(std::memory_order_relaxed) || n < gLeast.load(std::memory_order_relaxed)) return;
  ++gCount;
  size_t seen = gLargest.load();
  // A failed exchange reloads seen, so the loop ends once the stored largest is at least n: with
  // seen 100 and n 300, it stores 300 unless another thread stored 300 or more first.
  while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace

bool allocationsWatchable() { return !TOVANA_TEST_UNDER_ASAN; }

void watchAllocations(size_t least) {
  gOn = false;
  gLeast = least;
  gCount = 0;
  gLargest = 0;
}

void setWatching(bool on) { gOn = on; }

LargeAllocations watchedAllocations() { return {gCount.load(), gLargest.load()}; }

}  // namespace tovana::testing

#if !TOVANA_TEST_UNDER_ASAN
void* operator new(size_t n) {
  tovana::testing::note(n);
  // malloc(0) may return null, which would throw here, so a zero-byte request asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
#ifndef _WIN32
// (The Windows build's own operator delete, which wipes each block, frees these blocks as well.)
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
#endif
