// The service program's allocator: a freed block holds none of what was written into it, however
// it was taken or given back, and a fresh large block is handed out untouched (its pages are not
// even made resident).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kText = 0x77;

// How many bytes of [from, to) of a block still hold the text written into it. The allocator keeps
// its own links in the first words of a freed block and the size of its neighbour in the last.
size_t textLeft(uintptr_t block, size_t from, size_t to) {
  const auto* bytes = reinterpret_cast<const volatile unsigned char*>(block);
  size_t left = 0;
  for (size_t i = from; i < to; ++i) left += bytes[i] == kText ? 1 : 0;
  return left;
}

class WipingMalloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Freed memory stays mapped and blocks of up to 16 MiB come from the heap, so that freed blocks
    // can be looked into.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
  }
};

TEST_F(WipingMalloc, FreedBlocksHoldNothingOfTheirText) {
  struct Case {
    const char* how;
    size_t size;
    // Takes a block of `size` bytes holding the text, gives it back, and answers the range of the
    // former block (its address, from, to) that must hold none of the text any more.
    std::function<void(size_t, uintptr_t&, size_t&, size_t&)> run;
  };
  const auto filled = [](void* p, size_t n) {
    std::memset(p, kText, n);
    return p;
  };
  const auto freed = [&](size_t n, uintptr_t& at, size_t& from, size_t& to) {
    void* p = filled(std::malloc(n), n);
    at = reinterpret_cast<uintptr_t>(p);
    from = 32;
    to = malloc_usable_size(p) - 16;
    std::free(p);
  };
  const std::vector<Case> cases = {
      {"malloc, small", 48, freed},
      {"malloc, kept per thread", 1000, freed},
      {"malloc, heap", 200000, freed},
      {"malloc, large heap", 4 << 20, freed},
      {"operator new", 5000,
       [&](size_t n, uintptr_t& at, size_t& from, size_t& to) {
         auto* p = new char[n];
         filled(p, n);
         at = reinterpret_cast<uintptr_t>(p);
         from = 32;
         to = n - 16;
         delete[] p;
       }},
      {"posix_memalign", 100000,
       [&](size_t n, uintptr_t& at, size_t& from, size_t& to) {
         void* p = nullptr;
         ASSERT_EQ(posix_memalign(&p, 4096, n), 0);
         filled(p, n);
         at = reinterpret_cast<uintptr_t>(p);
         from = 32;
         to = n - 16;
         std::free(p);
       }},
      {"realloc that moves", 3000,
       [&](size_t n, uintptr_t& at, size_t& from, size_t& to) {
         void* p = filled(std::malloc(n), n);
         void* keep = std::malloc(64);  // the block cannot grow into its neighbour
         void* q = std::realloc(p, n * 100);
         ASSERT_NE(q, p);
         at = reinterpret_cast<uintptr_t>(p);
         from = 32;
         to = n - 16;
         std::free(q);
         std::free(keep);
       }},
      {"realloc that shrinks", 200000,
       [&](size_t n, uintptr_t& at, size_t& from, size_t& to) {
         void* p = filled(std::malloc(n), n);
         void* q = std::realloc(p, 1000);
         ASSERT_EQ(q, p);
         at = reinterpret_cast<uintptr_t>(p);
         from = 1000 + 64;  // past the kept part and the links of the tail given back
         to = n - 16;
         std::free(q);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    uintptr_t at = 0;
    size_t from = 0, to = 0;
    c.run(c.size, at, from, to);
    ASSERT_LT(from, to);
    EXPECT_EQ(textLeft(at, from, to), 0u) << "of " << to - from << " bytes";
  }
}

TEST_F(WipingMalloc, FreshLargeBlockIsNotFilled) {
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t n = 64 << 20;  // above any heap threshold: mapped fresh from the kernel
  void* p = std::malloc(n);
  ASSERT_NE(p, nullptr);
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + pageSize - 1) / pageSize * pageSize;
  const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - first) / pageSize;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(first), pages * pageSize, resident.data()), 0);
  size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_LE(touched, 2u) << "of " << pages << " pages";
  std::free(p);
}

}  // namespace
