// The service program's allocation entry points: the C library's own allocator, with every block
// wiped as it is freed (a voter's text or a decrypted page never lingers in freed memory, whoever
// freed it: our code, the archive library or the inflater), and nothing written into a fresh one.
// The C library's own perturbation option would wipe freed blocks too, but it also fills every
// fresh block with the complement byte, a whole-buffer fill of each large allocation (most of the
// service's CPU during a large export). Linked into the service program and its allocator test only:
// the sanitizer builds keep their own allocator.
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t n);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void* __libc_valloc(size_t n);
void* __libc_pvalloc(size_t n);
}

namespace {

// A block that the allocator mapped for itself goes back to the kernel when freed, which discards
// its pages: it needs no wipe. The flag is bit 1 of the size word before the block, the layout
// that malloc_usable_size itself reads.
bool mappedBlock(const void* p) { return (static_cast<const size_t*>(p)[-1] & 2) != 0; }

void wipe(void* p, size_t n) {
  if (n > 0) explicit_bzero(p, n);
}

}  // namespace

extern "C" {

void* malloc(size_t n) noexcept { return __libc_malloc(n); }

void* calloc(size_t count, size_t n) noexcept { return __libc_calloc(count, n); }

void free(void* p) noexcept {
  if (p == nullptr) return;
  if (!mappedBlock(p)) wipe(p, malloc_usable_size(p));
  __libc_free(p);
}

void* realloc(void* p, size_t n) noexcept {
  if (p == nullptr) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  // A mapped block is moved by remapping its pages, or copied and unmapped: nothing stays behind.
  if (mappedBlock(p)) return __libc_realloc(p, n);
  const size_t held = malloc_usable_size(p);
  if (n <= held) {
    // Shrunk in place: the tail that goes back to the allocator is wiped first.
    wipe(static_cast<char*>(p) + n, held - n);
    return __libc_realloc(p, n);
  }
  // Grown: the C library would free the block it leaves unwiped, so the move is made here.
  void* q = __libc_malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, held);
  free(p);
  return q;
}

void* reallocarray(void* p, size_t count, size_t n) noexcept {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, n, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

void* memalign(size_t alignment, size_t n) noexcept { return __libc_memalign(alignment, n); }

void* aligned_alloc(size_t alignment, size_t n) noexcept { return __libc_memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) noexcept { return __libc_valloc(n); }

void* pvalloc(size_t n) noexcept { return __libc_pvalloc(n); }

}  // extern "C"
